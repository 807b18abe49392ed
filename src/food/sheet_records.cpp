#include <cstring>

#include "food/sheet_csv.h"

// Outside quoted fields only line feeds and quotes at the start of a field matter, and inside
// them only quotes: both are found with memchr, so a record without quotes costs about one
// search for its line feed.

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

bool SheetRecordScanner::insideQuotes() const {
    return state_ == State::Quoted || state_ == State::AfterQuoteCr;
}

}  // namespace nutrova
