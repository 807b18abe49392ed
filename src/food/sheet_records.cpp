#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "food/sheet_csv.h"

// Outside quoted fields only line feeds and quotes at the start of a field matter, and inside
// them only quotes. findEnd finds both with memchr, so a record without quotes costs about one
// search for its line feed.
//
// findLastEnd, which must take in every byte of a piece in file order, looks at 64 bytes a step,
// as masks of where their quotes, line feeds, commas and carriage returns are. A step with no
// quote outside quoted fields, or none inside one, changes nothing but the last record end. In
// any other step each quote is first taken to open or close a field by turns, which makes every
// byte's place (inside or outside a field) one running XOR of the quote mask; that reading is
// the exact one when each quote it takes to open a field stands at a field's start (or right
// after a closing quote, as the second of "") and each it takes to close one is followed by a
// comma, a line end or a quote, as spreadsheets write them. Steps where it is not are taken in
// quote by quote.

namespace {

// Where the bytes that matter are among 64: bit i for the byte i.
struct Marks {
    std::uint64_t quotes = 0;
    std::uint64_t feeds = 0;
    std::uint64_t commas = 0;
    std::uint64_t returns = 0;  // carriage returns
};

// The marks of the 64 bytes at p.
inline Marks marksOf64(const char* p) {
    Marks marks;
#if defined(__SSE2__)
    const auto marksOf16 = [&marks, p](unsigned i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const auto maskOf = [bytes, i](char c) {
            return std::uint64_t{static_cast<std::uint16_t>(
                       _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))))}
                   << (16 * i);
        };
        marks.quotes |= maskOf('"');
        marks.feeds |= maskOf('\n');
        marks.commas |= maskOf(',');
        marks.returns |= maskOf('\r');
    };
    marksOf16(0);
    marksOf16(1);
    marksOf16(2);
    marksOf16(3);
#else
    for (unsigned i = 0; i < 64; ++i) {
        marks.quotes |= std::uint64_t{p[i] == '"'} << i;
        marks.feeds |= std::uint64_t{p[i] == '\n'} << i;
        marks.commas |= std::uint64_t{p[i] == ','} << i;
        marks.returns |= std::uint64_t{p[i] == '\r'} << i;
    }
#endif
    return marks;
}

// The marks of the size (below 64) bytes at p; the bits above them are clear.
Marks marksOfTail(const char* p, std::size_t size) {
    char block[64] = {};  // a zero byte is none of the bytes that matter
    std::memcpy(block, p, size);
    return marksOf64(block);
}

// Bit i: the XOR of the bits 0 to i of x.
std::uint64_t runningXor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

}  // namespace

namespace nutrova {

std::size_t SheetRecordScanner::findEnd(std::string_view bytes) {
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* p = begin;
    // The first line feed at or after p, once searched for (a line is searched about once,
    // however many quoted fields it has).
    const char* feed = nullptr;
    while (p != end) {
        switch (state_) {
            case State::FieldStart:
            case State::Unquoted: {
                if (feed == nullptr || feed < p) {
                    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
                    feed = found != nullptr ? static_cast<const char*>(found) : end;
                }
                const char* const stop = feed;
                // The first quote before stop that starts a field opens a quoted field.
                const char* quote = p;
                for (;;) {
                    const void* found =
                        std::memchr(quote, '"', static_cast<std::size_t>(stop - quote));
                    if (found == nullptr) {
                        quote = nullptr;
                        break;
                    }
                    quote = static_cast<const char*>(found);
                    const bool fieldStart =
                        quote == p ? state_ == State::FieldStart : quote[-1] == ',';
                    if (fieldStart) {
                        break;
                    }
                    ++quote;
                }
                if (quote != nullptr) {
                    state_ = State::Quoted;
                    p = quote + 1;
                    break;
                }
                if (stop != end) {
                    state_ = State::FieldStart;
                    return static_cast<std::size_t>(stop - begin);
                }
                if (p != end) {
                    state_ = end[-1] == ',' ? State::FieldStart : State::Unquoted;
                }
                p = end;
                break;
            }
            case State::Quoted: {
                const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                if (found == nullptr) {
                    p = end;
                } else {
                    p = static_cast<const char*>(found) + 1;
                    state_ = State::AfterQuote;
                }
                break;
            }
            case State::AfterQuote:
                if (*p == '\n') {
                    state_ = State::FieldStart;
                    return static_cast<std::size_t>(p - begin);
                }
                // "" stays inside; a comma ends the field; a carriage return may start the line
                // end; anything else is an ordinary character inside the field.
                state_ = *p == ','    ? State::FieldStart
                         : *p == '\r' ? State::AfterQuoteCr
                                      : State::Quoted;
                ++p;
                break;
            case State::AfterQuoteCr:
                if (*p == '\n') {
                    state_ = State::FieldStart;
                    return static_cast<std::size_t>(p - begin);
                }
                state_ = State::Quoted;  // the carriage return was an ordinary character
                break;
        }
    }
    return npos;
}

// Takes in the bytes after a quote inside a quoted field, which tell whether it closed the field
// (and whether the record ends there), until the state is FieldStart, Unquoted or Quoted again,
// or the bytes run out.
SheetRecordScanner::Progress SheetRecordScanner::afterQuote(std::string_view bytes,
                                                            Progress progress) {
    while (progress.at < bytes.size()) {
        const char c = bytes[progress.at];
        if (state_ == State::AfterQuote) {
            state_ = c == ','    ? State::FieldStart
                     : c == '\n' ? State::FieldStart
                     : c == '\r' ? State::AfterQuoteCr
                                 : State::Quoted;  // "" or an ordinary character
            ++progress.at;
            if (c == '\n') {
                progress.last = progress.at;
            }
        } else if (state_ == State::AfterQuoteCr) {
            if (c != '\n') {
                state_ = State::Quoted;  // the carriage return was an ordinary character, and c
                break;                   // is taken in as one inside the field
            }
            state_ = State::FieldStart;
            progress.last = ++progress.at;
        } else {
            break;
        }
    }
    return progress;
}

// Takes in the marked bytes (quotes and line feeds) of the step at stepStart one by one, in
// order; those the bytes after a quote took in are passed over.
SheetRecordScanner::Progress SheetRecordScanner::byQuotes(std::string_view bytes,
                                                          std::uint64_t marked,
                                                          std::size_t stepStart,
                                                          Progress progress) {
    for (; marked != 0; marked &= marked - 1) {
        const std::size_t p = stepStart + static_cast<std::size_t>(std::countr_zero(marked));
        if (p < progress.at) {
            continue;
        }
        if (state_ == State::Quoted) {
            if (bytes[p] == '"') {  // a line feed inside a quoted field is part of it
                state_ = State::AfterQuote;
                progress.at = p + 1;
                progress = afterQuote(bytes, progress);
            }
        } else if (bytes[p] == '\n') {
            state_ = State::FieldStart;
            progress.at = progress.last = p + 1;
        } else {
            // Outside quoted fields every comma and line feed starts a field, so the byte
            // before a quote tells whether it opens one.
            const bool fieldStart =
                p == 0 ? state_ == State::FieldStart : bytes[p - 1] == ',' || bytes[p - 1] == '\n';
            if (fieldStart) {
                state_ = State::Quoted;
                progress.at = p + 1;
            }
        }
    }
    return progress;
}

std::size_t SheetRecordScanner::findLastEnd(std::string_view bytes) {
    const std::size_t size = bytes.size();
    // The bytes before progress.at are taken in, and state holds at progress.at.
    Progress progress = afterQuote(bytes, Progress{});
    State state = state_;
    while (progress.at < size) {
        const std::size_t stepStart = progress.at;
        const std::size_t step = std::min<std::size_t>(64, size - stepStart);
        const Marks marks = step == 64 ? marksOf64(bytes.data() + stepStart)
                                       : marksOfTail(bytes.data() + stepStart, step);
        const bool quoted = state == State::Quoted;
        if (marks.quotes == 0) {
            if (!quoted && marks.feeds != 0) {
                progress.last =
                    stepStart + 64 - static_cast<std::size_t>(std::countl_zero(marks.feeds));
            }
        } else {
            // Each byte inside a quoted field (an opening quote included, a closing one not), as
            // the quotes read by turns place it.
            const std::uint64_t inside =
                runningXor(marks.quotes) ^ (quoted ? ~std::uint64_t{0} : 0);
            const std::uint64_t opening = marks.quotes & inside;
            const std::uint64_t closing = marks.quotes & ~inside;
            const std::uint64_t starts = (marks.commas | marks.feeds | closing) << 1 |
                                         std::uint64_t{state == State::FieldStart};
            const std::uint64_t lineEnds = marks.feeds | (marks.returns & marks.feeds >> 1);
            const std::uint64_t closes = marks.commas | lineEnds | marks.quotes;
            if ((opening & ~starts) == 0 && (closing << 1 & ~closes) == 0 &&
                (closing & kTopBit) == 0) {
                const std::uint64_t ends = marks.feeds & ~inside;
                if (ends != 0) {
                    progress.last =
                        stepStart + 64 - static_cast<std::size_t>(std::countl_zero(ends));
                }
                state = inside >> (step - 1) & 1 ? State::Quoted : State::Unquoted;
            } else {
                state_ = state;
                progress = byQuotes(bytes, marks.quotes | marks.feeds, stepStart, progress);
                state = state_;
            }
        }
        const std::size_t stepEnd = stepStart + step;
        if (progress.at < stepEnd) {
            if (state != State::Quoted) {
                // The last byte of the step, outside quoted fields, ends a field or not.
                const bool ended = ((marks.commas | marks.feeds) >> (step - 1) & 1) != 0;
                state = ended ? State::FieldStart : State::Unquoted;
            }
            progress.at = stepEnd;
        }
    }
    state_ = state;
    return progress.last;
}

bool SheetRecordScanner::insideQuotes() const {
    return state_ == State::Quoted || state_ == State::AfterQuoteCr;
}

}  // namespace nutrova
