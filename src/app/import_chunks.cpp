// The reader of pieces: cuts the file at read boundaries and parses each piece on any thread.
#include "app/import_chunks.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "app/import_text.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "platform/line_reader.h"

namespace csv_import {

namespace {

// The places of a piece's group table at first: a power of two, twice the groups of a list
// of common size.
constexpr std::size_t kGroupTablePlaces = 64;

// Appends text and a terminating zero to results; returns where text starts.
std::uint32_t keepText(std::vector<char>& results, std::string_view text) {
    const auto offset = static_cast<std::uint32_t>(results.size());
    results.insert(results.end(), text.begin(), text.end());
    results.push_back('\0');
    return offset;
}

// The warnings of a food read, index in reads: for each text field in order, the characters
// replaced in it, then its cut.
void keepNotes(const nutrova::LineNotes& notes, std::uint32_t index,
               std::vector<Chunk::Note>& out) {
    for (std::uint8_t field = 0; field < 4; ++field) {
        for (const nutrova::LineNotes::Replaced& replaced : notes.replaced) {
            if (replaced.field == field) {
                out.push_back(Chunk::Note{index, field, false, replaced.codePoint});
            }
        }
        if ((notes.cutFields & (1U << field)) != 0) {
            out.push_back(Chunk::Note{index, field, true, 0});
        }
    }
}

// The word at p, in host order.
std::uint64_t wordAt(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// A hash of a Group text for the piece's table, eight bytes a step: every byte and the length
// count, and a multiplication spreads each step over the high bits, which the final fold brings
// down to the bits the table's index takes. A text of eight bytes or more ends with a word that
// overlaps the one before it, shifted to its unread bytes; a shorter one is read byte by byte.
std::size_t groupHash(std::string_view text) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15;
    const char* p = text.data();
    std::size_t left = text.size();
    std::uint64_t hash = (left + 1) * kMultiplier;
    auto step = [&hash](std::uint64_t word) {
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 29;
    };
    if (left < 8) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < left; ++i) {
            word = word << 8 | static_cast<unsigned char>(p[i]);
        }
        step(word);
    } else {
        for (; left >= 8; p += 8, left -= 8) {
            step(wordAt(p));
        }
        if (left > 0) {
            step(wordAt(p + left - 8) >> (8 * (8 - left)));
        }
    }
    return static_cast<std::size_t>(hash ^ hash >> 32);
}

// The slot in chunk.groups of the Group text text, entered there when the piece has not met it:
// a probe of the piece's table by the text's hash, then one comparison of the text found.
std::uint32_t groupSlot(Chunk& chunk, std::string_view text) {
    std::vector<std::uint32_t>& table = chunk.groupTable;
    std::size_t mask = table.size() - 1;
    std::size_t at = groupHash(text) & mask;
    for (; table[at] != 0; at = (at + 1) & mask) {
        const Chunk::Group& group = chunk.groups[table[at] - 1];
        if (group.length == text.size() &&
            std::memcmp(chunk.groupTexts.data() + group.text, text.data(), text.size()) == 0) {
            return table[at] - 1;
        }
    }
    const auto slot = static_cast<std::uint32_t>(chunk.groups.size());
    chunk.groups.push_back(
        Chunk::Group{keepText(chunk.groupTexts, text), static_cast<std::uint16_t>(text.size())});
    if (2 * chunk.groups.size() <= table.size()) {
        table[at] = slot + 1;
        return slot;
    }
    // At most half full, so that a probe ends soon: twice the places, every group entered again.
    table.assign(2 * table.size(), 0);
    mask = table.size() - 1;
    for (std::uint32_t entered = 0; entered < chunk.groups.size(); ++entered) {
        const Chunk::Group& group = chunk.groups[entered];
        at = groupHash(std::string_view(chunk.groupTexts.data() + group.text, group.length)) & mask;
        while (table[at] != 0) {
            at = (at + 1) & mask;
        }
        table[at] = entered + 1;
    }
    return slot;
}

}  // namespace

namespace {

// Keeps read index of chunk, or hands it to sink; false when the parsing stops after it. Always
// inlined: it runs once a read.
[[gnu::always_inline]] inline bool takeRead(Chunk& chunk, ReadSink* sink, std::uint32_t index,
                                            const Chunk::Read& read, const char* food) {
    if (sink == nullptr) {
        chunk.reads.push_back(read);
        return true;
    }
    return sink->take(chunk, index, read, food);
}

// parseChunk's work: each read is kept in chunk (sink null) or handed to sink.
void parseReads(Chunk& chunk, ReadSink* sink) {
    chunk.reads.clear();
    chunk.results.clear();
    chunk.notes.clear();
    chunk.bad.clear();
    chunk.shown.clear();
    chunk.groups.clear();
    chunk.groupTexts.clear();
    chunk.groupTable.assign(kGroupTablePlaces, 0);
    if (chunk.resultsKept && chunk.lastSize > 0) {
        // Kept results are had whole rather than grown: growing copies them and faults in pages
        // of blocks given up at once, and the room left over is copied off again at the end.
        // Pieces of one list parse to nearly the same share of their size; an eighth more
        // leaves no more room than the end keeps.
        const double share =
            static_cast<double>(chunk.lastResults) / static_cast<double>(chunk.lastSize);
        const auto room = static_cast<std::size_t>(share * static_cast<double>(chunk.size) * 1.125);
        chunk.results.reserve(room + FOOD_RECORD_MAX);
    }
    const ListReading& reading = *chunk.reading;
    const bool sheet = reading.form == nutrova::CsvForm::Sheet;
    SheetEnds ends;
    // The reads are shown in the piece's own bytes, which hold them as they were once it is
    // parsed.
    nutrova::LineReader lines(chunk.input.data(), chunk.size, linesOf(reading.form, ends), false,
                              true);
    nutrova::LineRead& line = chunk.line;
    nutrova::LineNotes& notes = chunk.lineNotes;
    FoodRecord record;
    bool firstLine = chunk.first;
    std::uint32_t index = 0;
    // In a piece without a zero byte (nearly every one) each handheld read's text is known to end
    // where its length says, with its line feed, if any, last: one search of the piece spares
    // the parser a search of each line.
    const bool zeroFree = !sheet && std::memchr(chunk.input.data(), '\0', chunk.size) == nullptr;
    while (lines.next(line)) {
        const bool titleMayBe = sheet && std::exchange(firstLine, false);
        // The handheld form's read is a zero-terminated text: a zero byte read ends it. Its
        // length is needed only where the text itself is kept.
        const std::string_view text = line.text;
        auto handheldText = [&line] {
            return std::string_view(line.text.data(), std::strlen(line.text.data()));
        };
        if (reading.everyLine) {
            const std::string_view kept = sheet ? text : handheldText();
            std::size_t shown = kept.size();
            if (!sheet && shown > 0 && kept[shown - 1] == '\n') {
                --shown;  // the read's line feed, or the CR LF it was read from
            }
            chunk.shown.emplace_back(chunk.input.data() + line.begin, shown);
        }
        Chunk::Read read{Chunk::Read::Kind::Blank, 0, 0, 0, 0, 0, 0, 0};
        if (line.blank) {
            if (!takeRead(chunk, sink, index++, read, nullptr)) {
                return;
            }
            continue;
        }
        read.offset = static_cast<std::uint32_t>(chunk.results.size());
        // (A zero byte among the directive's characters makes the read no directive.)
        if (text.substr(0, kDirectiveLength) == kDirective) {
            read.kind = Chunk::Read::Kind::Directive;
            // A sheet's row holds its empty cells after the directive's as commas.
            keepText(chunk.results, sheet ? text.substr(0, text.find(',')) : handheldText());
            if (!takeRead(chunk, sink, index++, read, nullptr)) {
                return;
            }
            continue;
        }
        if (titleMayBe && nutrova::isSheetTitleRow(text)) {
            read.kind = Chunk::Read::Kind::Title;
            if (!takeRead(chunk, sink, index++, read, nullptr)) {
                return;
            }
            continue;
        }
        const char* const error =
            sheet      ? nutrova::parseSheetLine(text, chunk.charset, &record, &notes)
            : zeroFree ? parseFoodLine(text.data(), text.data() + text.size(), &record, &notes)
                       : parseFoodLine(text.data(), &record, &notes);
        if (error != nullptr) {
            read.kind = Chunk::Read::Kind::Bad;
            chunk.bad.push_back(
                Chunk::Bad{index, error, notes.errorField, notes.errorBegin, notes.errorEnd});
            if (!takeRead(chunk, sink, index++, read, nullptr) || !reading.everyLine) {
                return;  // nothing after the first bad line is used
            }
            continue;
        }
        if (notes.cutFields != 0 || !notes.replaced.empty()) {
            keepNotes(notes, index, chunk.notes);
        }
        read.kind = Chunk::Read::Kind::Food;
        read.group = read.offset + FOOD_FIXED_SIZE + record.groupOffset;
        read.groupLength =
            static_cast<std::uint16_t>(replaceSlashes(record.texts + record.groupOffset));
        read.groupSlot =
            groupSlot(chunk, std::string_view(record.texts + record.groupOffset, read.groupLength));
        read.length = static_cast<std::uint16_t>(foodRecordLength(&record));
        swapFoodRecordFields(&record);
        const auto* bytes = reinterpret_cast<const char*>(&record);
        if (sink == nullptr) {
            chunk.results.insert(chunk.results.end(), bytes, bytes + read.length);
        }
        if (sheet) {
            std::string& spelling = notes.groupSpelling;
            read.spelling = keepText(chunk.results, spelling);
            read.spellingLength =
                static_cast<std::uint16_t>(replaceSlashes(chunk.results.data() + read.spelling));
        } else {
            read.spelling = read.group;
            read.spellingLength = read.groupLength;
        }
        if (!takeRead(chunk, sink, index++, read, bytes)) {
            return;
        }
    }
    chunk.lastSize = chunk.size;
    chunk.lastResults = chunk.results.size();
    // Records the databases will point at stay in memory until the databases are written: room
    // the growth left unused is given back here, on the parsing thread. Records that are copied
    // keep their room for the next piece.
    if (chunk.resultsKept &&
        chunk.results.capacity() - chunk.results.size() > chunk.results.size() / 4) {
        // A copy rather than shrink_to_fit, which would hide running out of memory.
        std::vector<char>(chunk.results.begin(), chunk.results.end()).swap(chunk.results);
    }
}

}  // namespace

void parseChunk(Chunk& chunk) {
    parseReads(chunk, nullptr);
}

void parseChunk(Chunk& chunk, ReadSink& sink) {
    parseReads(chunk, &sink);
}

ChunkReader::ChunkReader(std::FILE* file, std::size_t chunkBytes, const ListReading& reading)
    : file_(file),
      chunkBytes_(chunkBytes),
      reading_(reading),
      cutter_(linesOf(reading.form, ends_)) {
    // Spreadsheets put a byte-order mark before the first line of a UTF-8 file; it is no part
    // of the first group.
    carry_.resize(nutrova::kByteOrderMark.size());
    carry_.resize(read(carry_.data(), carry_.size()));
    const std::size_t mark =
        nutrova::byteOrderMarkLength(std::string_view(carry_.data(), carry_.size()));
    detector_.feed(std::string_view(carry_.data(), mark));
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(mark));
}

// The piece is cut: its bytes go through the detector (the file so far, a record's end
// behind it), and it takes the character set the file so far has.
void ChunkReader::detect(Chunk& chunk) {
    if (detector_.validSoFar()) {
        detector_.feed(std::string_view(chunk.input.data(), chunk.size));
    }
    if (reading_.charsetFixed) {
        chunk.charset = reading_.charset;
        return;
    }
    chunk.charset = detector_.result();
    tentativeUtf8_ = tentativeUtf8_ || chunk.charset == nutrova::SheetCharset::Utf8;
}

void ChunkReader::detectRest() {
    if (!detector_.validSoFar() || !tentativeUtf8_) {
        return;  // the answer can no longer change what the pieces were parsed as
    }
    detector_.feed(std::string_view(carry_.data(), carry_.size()));
    carry_.clear();
    std::vector<char> block(1 << 20);
    while (detector_.validSoFar()) {
        const std::size_t got = read(block.data(), block.size());
        if (got == 0) {
            break;
        }
        detector_.feed(std::string_view(block.data(), got));
    }
}

void ChunkReader::next(Chunk& chunk) {
    chunk.reading = &reading_;
    chunk.first = std::exchange(first_, false);
    chunk.input.resize(std::max(chunkBytes_, carry_.size()));
    std::memcpy(chunk.input.data(), carry_.data(), carry_.size());
    std::size_t filled = carry_.size();
    carry_.clear();
    for (;;) {
        filled += read(chunk.input.data() + filled, chunk.input.size() - filled);
        chunk.size = filled;
        if (ended_ || filled == 0) {
            detect(chunk);
            return;
        }
        const std::size_t cut = cutter_.cut(std::string_view(chunk.input.data(), filled));
        if (cut > 0) {
            carry_.assign(chunk.input.data() + cut, chunk.input.data() + filled);
            chunk.size = cut;
            detect(chunk);
            return;
        }
        // No read ends in the piece yet: it grows until one does or the file ends.
        chunk.input.resize(2 * chunk.input.size());
    }
}

std::size_t ChunkReader::read(char* into, std::size_t size) {
    std::size_t got = 0;
    while (!ended_ && got < size) {
        const std::size_t n = std::fread(into + got, 1, size - got, file_);
        got += n;
        if (n == 0) {
            ended_ = true;
            failed_ = std::ferror(file_) != 0;
        }
    }
    return got;
}

}  // namespace csv_import
