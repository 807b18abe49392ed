// "-i": a CSV food list into one food database per group.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/drivers.h"
#include "app/group_cache.h"
#include "food/csv_parser.h"
#include "food/food_record.h"
#include "pdb/pdb.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/text_reader.h"
#include "platform/workers.h"

namespace {

// One read takes at most this many characters, line feed included when it fits.
constexpr std::size_t kMaxRead = 1023;
constexpr const char kDirective[] = "#setdbsuffix ";
constexpr std::size_t kDirectiveLength = sizeof kDirective - 1;
constexpr std::size_t kMaxSuffix = 39;
// A database holds at most this many records; the line that would add one more is refused.
constexpr std::uint16_t kMaxRecords = PDB_MAX_RECORDS;

// The line that reports a database as it is written, its line feed included.
std::string creatingMessage(Pdb* pdb) {
    // A name of at most 32 characters and a count of at most five digits fit with room to spare.
    char text[96];
    std::snprintf(text, sizeof text, "Creating PDB %s.pdb with %u record(s)\n", pdb_getName(pdb),
                  static_cast<unsigned>(pdb_getNumRecords(pdb)));
    return text;
}

// Group names and suffixes become parts of file names: no slash or backslash may remain.
// Returns the length of text.
std::size_t replaceSlashes(char* text) {
    const std::size_t length = std::strlen(text);
    // Most texts hold neither: two searches then spare a look at each character.
    if (std::memchr(text, '/', length) != nullptr || std::memchr(text, '\\', length) != nullptr) {
        std::replace_if(
            text, text + length, [](char c) { return c == '/' || c == '\\'; }, '-');
    }
    return length;
}

// A line's Group text (zero-terminated) with its hash, which the thread that parsed the line
// works out, so that finding the group's database costs the walk in file order no hashing.
struct GroupText {
    GroupText(std::string_view groupText, std::size_t groupHash)
        : text(groupText), hash(groupHash) {}
    explicit GroupText(std::string_view groupText)
        : GroupText(groupText, std::hash<std::string_view>{}(groupText)) {}

    std::string_view text;
    std::size_t hash;
};

// Everything one import holds. The databases belong to the import until each is written; a
// failing line or a fatal error drops the rest unwritten, and the cache goes with them.
class ImportState {
  public:
    ImportState() { gcache_create(); }
    ~ImportState() {
        gcache_destroy();
        for (const Made& made : made_) {
            if (made.pdb != nullptr) {
                pdb_discard(made.pdb);
            }
        }
    }
    ImportState(const ImportState&) = delete;
    ImportState& operator=(const ImportState&) = delete;

    // The database of group (a zero-terminated text), made (and entered into the cache) when the
    // group is new. Null when a new group's file name is that of a database already made: then
    // clash names that database's group.
    Pdb* databaseFor(const GroupText& groupText, const std::string& suffix, std::string& clash) {
        // The cache never forgets or replaces a group, so a text once answered keeps its answer.
        if (const auto known = byText_.find(groupText); known != byText_.end()) {
            return known->second;
        }
        const std::string_view group = groupText.text;
        Pdb* pdb = gcache_find(group.data());
        if (pdb == nullptr) {
            const std::string name = std::string("Nutrova_") + group.data() + suffix;
            if (const auto taken = byFile_.find(name); taken != byFile_.end()) {
                clash = made_[taken->second].group;
                return nullptr;
            }
            pdb = createDatabase(group.data(), name);
        }
        byText_.emplace(group, pdb);
        return pdb;
    }

    // Writes every database in group-name order, reporting each, then warns of every database
    // whose name inside the file equals that of one written before it: a handheld keeps one
    // database per name. The directory is flushed once, after the last file is in place.
    void writeAll(const WorkPlan& plan) {
        std::vector<Pdb*> order;
        for (Pdb* pdb = gcache_first(); pdb != nullptr; pdb = gcache_next()) {
            order.push_back(pdb);
        }
        // Flushes overlap only where there are several files and enough bytes to gain.
        if (plan.threads > 1 && order.size() > 1 && recordBytes_ > plan.chunkBytes) {
            writeOverlapped(order, plan.threads);
        } else {
            writeOneByOne(order);
        }
        if (!made_.empty()) {
            nutrova::syncDirectoryOf(made_.front().name + ".pdb");
        }
        for (const SharedName& s : shared_) {
            std::printf(
                "Warning: %s and %s share the database name %s; a handheld keeps only one "
                "of them\n",
                s.earlierFile.c_str(), s.file.c_str(), s.name.c_str());
        }
    }

    // Counts length record bytes added to a database.
    void countRecord(std::uint16_t length) { recordBytes_ += length; }

    // Keeps bytes that records added with pdb_addBorrowedRecord may point into until every
    // database is written or discarded, and returns where they are. Nothing is kept for none.
    const char* keep(std::vector<char>&& bytes) {
        if (bytes.empty()) {
            return nullptr;
        }
        return kept_.emplace_back(std::move(bytes)).data();
    }

  private:
    // A database this import made: its group as first seen, its name without ".pdb".
    struct Made {
        Pdb* pdb;  // null once written
        std::string group;
        std::string name;
    };

    // Two databases whose names inside their files are equal.
    struct SharedName {
        std::string earlierFile, file, name;
    };

    // Notes the name of the database about to be written, and returns its file name.
    std::string noteName(Pdb* pdb, const Made& made) {
        std::string file = made.name + ".pdb";
        const auto [first, isFirst] = firstWithName_.emplace(pdb_getName(pdb), file);
        if (!isFirst) {
            shared_.push_back(SharedName{first->second, file, first->first});
        }
        return file;
    }

    void writeOneByOne(const std::vector<Pdb*>& order) {
        for (Pdb* pdb : order) {
            Made& made = made_[slot_[pdb]];
            std::fputs(creatingMessage(pdb).c_str(), stdout);
            noteName(pdb, made);
            made.pdb = nullptr;
            pdb_close(pdb);
        }
    }

    // The same files and messages as writeOneByOne: each file is written here and flushed by a
    // worker while the next ones are written; it takes its name, and its messages are printed,
    // in order, once its flush is done.
    void writeOverlapped(const std::vector<Pdb*>& order, unsigned threads) {
        struct Output {
            std::string report;  // what writeOneByOne prints for it
            std::string file;
            std::unique_ptr<nutrova::AtomicFile> atomic = std::make_unique<nutrova::AtomicFile>();
            std::unique_ptr<bool> flushed = std::make_unique<bool>(false);  // set by the worker
            bool written = false;
            std::future<void> flush;
        };
        std::deque<Output> pending;  // before the pool: no worker outlives what it flushes
        nutrova::WorkerPool pool(std::min<unsigned>(threads, static_cast<unsigned>(order.size())));
        const std::size_t window = std::max<std::size_t>(pool.size(), 1);
        auto settle = [&pending] {
            Output& out = pending.front();
            bool ok = out.written;
            if (ok) {
                out.flush.get();
                ok = *out.flushed && out.atomic->publish();
            }
            std::fputs(out.report.c_str(), stdout);
            if (!ok) {
                std::printf("Error - unable to write file %s.\n", out.file.c_str());
            }
            pending.pop_front();
        };
        for (Pdb* pdb : order) {
            Made& made = made_[slot_[pdb]];
            Output& out = pending.emplace_back();
            out.report = creatingMessage(pdb);
            out.file = noteName(pdb, made);
            out.written = pdb_writeTo(pdb, *out.atomic);
            made.pdb = nullptr;
            pdb_discard(pdb);
            if (out.written) {
                out.flush = pool.submit(std::packaged_task<void()>(
                    [atomic = out.atomic.get(), flushed = out.flushed.get()] {
                        *flushed = atomic->finish();
                    }));
            }
            while (pending.size() > window ||
                   (!pending.empty() && (!pending.front().written ||
                                         pending.front().flush.wait_for(std::chrono::seconds(0)) ==
                                             std::future_status::ready))) {
                settle();
            }
        }
        while (!pending.empty()) {
            settle();
        }
    }

    // A new database named name (its file: name + ".pdb") for the new group, entered into the
    // cache.
    Pdb* createDatabase(const char* group, const std::string& name) {
        Pdb* pdb = pdb_create((name + ".pdb").c_str());
        slot_[pdb] = made_.size();
        byFile_.emplace(name, made_.size());
        made_.push_back(Made{pdb, group, name});
        pdb_setCreator(pdb, "NuVo");
        pdb_setType(pdb, "xprt");
        pdb_setName(pdb, name.c_str());
        gcache_add(group, pdb);
        return pdb;
    }

    // Hashes texts of every kind alike, so that a lookup needs no std::string, and takes a
    // GroupText's hash as it comes.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
        std::size_t operator()(const GroupText& text) const { return text.hash; }
    };
    struct TextEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
        bool operator()(const GroupText& a, std::string_view b) const { return a.text == b; }
        bool operator()(std::string_view a, const GroupText& b) const { return a == b.text; }
    };

    // The group cache's answer for every exact Group text seen so far: each line's group costs
    // one hash lookup, and only a text not seen before goes to the case-insensitive cache.
    std::unordered_map<std::string, Pdb*, TextHash, TextEqual> byText_;
    std::vector<Made> made_;                      // in creation order
    std::unordered_map<Pdb*, std::size_t> slot_;  // place of each database in made_
    // File names are compared exactly: spellings of one group that differ only in case already
    // share one database through the cache, so two entries here are two distinct groups.
    std::unordered_map<std::string, std::size_t> byFile_;  // name (without ".pdb") -> made_
    // Each database name written so far with the file of the first database that carries it.
    std::unordered_map<std::string, std::string> firstWithName_;
    std::vector<SharedName> shared_;  // in write order
    std::size_t recordBytes_ = 0;     // of every record added
    // Declared last, so destroyed after the destructor's body has discarded the databases
    // whose records may point into them.
    std::vector<std::vector<char>> kept_;
};

// Applies a "#setdbsuffix " line (its line feed still attached) to suffix.
void applyDirective(const char* line, std::string& suffix) {
    std::string argument(line + kDirectiveLength);
    if (!argument.empty() && argument.back() == '\n') {
        argument.pop_back();
    }
    if (argument.size() > kMaxSuffix) {
        std::printf("%s argument is too large, igonred\n", kDirective);
        return;
    }
    replaceSlashes(argument.data());
    suffix = argument;
}

// How a food line's record goes into its database.
enum class Adding {
    Copy,    // the database keeps a copy
    Borrow,  // the database points at the record, which the import keeps (ImportState::keep)
};

// Adds a food line's record (its stored bytes, 16-bit fields big-endian) to its group's
// database. Returns false, having printed the line's error, when the line fails.
bool addFood(ImportState& state, const std::string& suffix, unsigned long long lineCount,
             const GroupText& groupText, const void* record, std::uint16_t length, Adding adding) {
    std::string clash;
    Pdb* pdb = state.databaseFor(groupText, suffix, clash);
    const char* const group = groupText.text.data();
    if (pdb == nullptr) {
        std::printf(
            "Error on line %llu: Group \"%s\" would write the same file as group "
            "\"%s\" (Nutrova_%s%s.pdb)\n",
            lineCount, group, clash.c_str(), group, suffix.c_str());
        return false;
    }
    if (pdb_getNumRecords(pdb) == kMaxRecords) {
        std::printf("Error on line %llu: Too many records for one database\n", lineCount);
        return false;
    }
    if (adding == Adding::Borrow) {
        pdb_addBorrowedRecord(pdb, length, record);
    } else {
        pdb_addRecord(pdb, length, record);
    }
    state.countRecord(length);
    return true;
}

// Writes the databases of a walk that read every line and found none bad, and reports it.
void finishImport(ImportState& state, const WorkPlan& plan, const std::string& path,
                  unsigned long long lineCount) {
    state.writeAll(plan);
    gcache_destroy();
    std::printf("Processed %llu record(s) from %s\n", lineCount, path.c_str());
}

// The import on one thread: each read is parsed and applied as it comes.
void importOneByOne(const std::string& path, const WorkPlan& plan) {
    nutrova::TextReader reader;
    if (!reader.open(path)) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
        return;
    }
    ImportState state;
    // 64 bits: a file of more than 2^31 lines is still counted right.
    unsigned long long lineCount = 0;
    // Spreadsheets put a byte-order mark before the first line of a UTF-8 file; it is no part of
    // the first group.
    reader.skipByteOrderMark();
    std::string suffix;
    std::string_view line;
    FoodRecord record;
    while (reader.readLine(line, kMaxRead)) {
        ++lineCount;
        // The line is a zero-terminated text: a zero byte read from the file ends it.
        const char* text = line.data();
        if (text[0] == '\0' || (text[0] == '\n' && text[1] == '\0')) {
            continue;
        }
        if (text[0] == kDirective[0] && std::strncmp(text, kDirective, kDirectiveLength) == 0) {
            applyDirective(text, suffix);
            continue;
        }
        if (const char* error = parseFoodLine(text, &record)) {
            std::printf("Error on line %llu: %s\n", lineCount, error);
            return;
        }
        char* group = record.texts + record.groupOffset;
        const std::size_t groupLength = replaceSlashes(group);
        const int length = foodRecordLength(&record);
        swapFoodRecordFields(&record);
        if (!addFood(state, suffix, lineCount, GroupText(std::string_view(group, groupLength)),
                     &record, static_cast<std::uint16_t>(length), Adding::Copy)) {
            return;
        }
    }
    if (reader.failed()) {
        std::printf("Error - unable to read file %s.\n", path.c_str());
        return;
    }
    reader.close();
    finishImport(state, plan, path, lineCount);
}

// A piece of the file that starts at a read's start and ends at a read's end: after a line
// feed, at the end of the file, or (inside a line longer than the piece) after a whole number of
// reads of kMaxRead characters that is not followed by a line feed. The reads of such pieces,
// one after the other, are the reads of the whole file: every rule of a read (the kMaxRead
// characters, CR LF as one line feed, a zero byte) starts afresh at a line feed.
struct Chunk {
    // What one read of the piece gives, in file order.
    struct Read {
        enum class Kind : std::uint8_t { Blank, Directive, Food, Bad } kind;
        std::uint16_t length;       // of the record
        std::uint16_t groupLength;  // of the record's Group text
        std::uint32_t offset;       // of the record or the directive's text in results
        std::uint32_t group;        // of the Group text in results
        std::size_t groupHash;      // of the Group text, as GroupText hashes it
    };

    std::vector<char> input;  // the file's bytes; the first size are the piece
    std::size_t size = 0;
    std::vector<Read> reads;    // up to and including the first bad line
    std::vector<char> results;  // records in their stored form, directive texts
    std::string error;          // the bad line's error text
    std::future<void> parsed;
};

// Parses every read of chunk, exactly as importOneByOne's reader and parser would, up to the
// first bad line. Touches nothing but chunk, so chunks are parsed on any thread.
void parseChunk(Chunk& chunk) {
    chunk.reads.clear();
    chunk.results.clear();
    chunk.error.clear();
    const char* p = chunk.input.data();
    const char* const end = p + chunk.size;
    char text[kMaxRead + 1];
    FoodRecord record;
    while (p < end) {
        // One read: up to the first line feed (a CR LF read as one) or kMaxRead characters.
        const auto span = std::min(static_cast<std::size_t>(end - p), kMaxRead);
        std::size_t length = span;  // characters read
        std::size_t taken = span;   // bytes of the file they take
        if (const void* found = std::memchr(p, '\n', span)) {
            const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - p);
            taken = lineFeed + 1;
            length = lineFeed > 0 && p[lineFeed - 1] == '\r' ? lineFeed : lineFeed + 1;
        } else if (span == kMaxRead && p[span - 1] == '\r' && p + span < end && p[span] == '\n') {
            taken = span + 1;  // a CR LF at the limit: its line feed is the last character
        }
        std::memcpy(text, p, length);
        if (length < taken) {
            text[length - 1] = '\n';
        }
        text[length] = '\0';
        p += taken;

        Chunk::Read read{Chunk::Read::Kind::Blank, 0, 0, 0, 0, 0};
        if (text[0] == '\0' || (text[0] == '\n' && text[1] == '\0')) {
            chunk.reads.push_back(read);
            continue;
        }
        read.offset = static_cast<std::uint32_t>(chunk.results.size());
        if (text[0] == kDirective[0] && std::strncmp(text, kDirective, kDirectiveLength) == 0) {
            read.kind = Chunk::Read::Kind::Directive;
            chunk.results.insert(chunk.results.end(), text, text + std::strlen(text) + 1);
            chunk.reads.push_back(read);
            continue;
        }
        if (const char* error = parseFoodLine(text, &record)) {
            read.kind = Chunk::Read::Kind::Bad;
            chunk.error = error;
            chunk.reads.push_back(read);
            return;  // nothing after the first bad line is used
        }
        read.kind = Chunk::Read::Kind::Food;
        read.group = read.offset + FOOD_FIXED_SIZE + record.groupOffset;
        read.groupLength =
            static_cast<std::uint16_t>(replaceSlashes(record.texts + record.groupOffset));
        read.groupHash =
            GroupText(std::string_view(record.texts + record.groupOffset, read.groupLength)).hash;
        read.length = static_cast<std::uint16_t>(foodRecordLength(&record));
        swapFoodRecordFields(&record);
        const auto* bytes = reinterpret_cast<const char*>(&record);
        chunk.results.insert(chunk.results.end(), bytes, bytes + read.length);
        chunk.reads.push_back(read);
    }
    // The records stay in memory until their databases are written: room the growth left
    // unused is given back here, on the parsing thread.
    if (chunk.results.capacity() - chunk.results.size() > chunk.results.size() / 4) {
        // A copy rather than shrink_to_fit, which would hide running out of memory.
        std::vector<char>(chunk.results.begin(), chunk.results.end()).swap(chunk.results);
    }
}

// Applies the parsed reads of chunk in order, as importOneByOne applies its reads. The databases
// point at the records in the chunk's results, which the import keeps from here on (the chunk's
// results are empty afterwards). Returns false when a line failed, its error printed.
bool applyChunk(Chunk& chunk, ImportState& state, std::string& suffix,
                unsigned long long& lineCount) {
    const char* const results = state.keep(std::exchange(chunk.results, {}));
    for (const Chunk::Read& read : chunk.reads) {
        ++lineCount;
        const char* const at = results + read.offset;
        switch (read.kind) {
            case Chunk::Read::Kind::Blank:
                break;
            case Chunk::Read::Kind::Directive:
                applyDirective(at, suffix);
                break;
            case Chunk::Read::Kind::Bad:
                std::printf("Error on line %llu: %s\n", lineCount, chunk.error.c_str());
                return false;
            case Chunk::Read::Kind::Food:
                if (!addFood(state, suffix, lineCount,
                             GroupText(std::string_view(results + read.group, read.groupLength),
                                       read.groupHash),
                             at, read.length, Adding::Borrow)) {
                    return false;
                }
                break;
        }
    }
    return true;
}

// Cuts an open file into chunks of at most chunkBytes bytes (see Chunk), after a byte-order mark
// that starts it.
class ChunkReader {
  public:
    ChunkReader(std::FILE* file, std::size_t chunkBytes) : file_(file), chunkBytes_(chunkBytes) {
        // Spreadsheets put a byte-order mark before the first line of a UTF-8 file; it is no part
        // of the first group.
        static constexpr char kMark[] = "\xEF\xBB\xBF";
        carry_.resize(3);
        carry_.resize(read(carry_.data(), 3));
        if (carry_.size() == 3 && std::memcmp(carry_.data(), kMark, 3) == 0) {
            carry_.clear();
        }
    }

    // Whether bytes remain for another chunk.
    bool more() const { return !carry_.empty() || !ended_; }

    // True when a read error (not the end of the file) stopped reading.
    bool failed() const { return failed_; }

    // Fills chunk with the next piece of the file (chunk.size 0 when none is left).
    void next(Chunk& chunk) {
        chunk.input.resize(chunkBytes_);
        std::memcpy(chunk.input.data(), carry_.data(), carry_.size());
        std::size_t filled = carry_.size();
        filled += read(chunk.input.data() + filled, chunkBytes_ - filled);
        carry_.clear();
        chunk.size = filled;
        if (ended_ || filled == 0) {
            return;
        }
        const char* const start = chunk.input.data();
        std::size_t cut = filled;
        while (cut > 0 && start[cut - 1] != '\n') {
            --cut;
        }
        if (cut == 0) {
            // A line longer than the chunk: cut after whole reads, leaving at least one byte
            // behind, which is then known to be no line feed (a carriage return before it is
            // data).
            cut = (filled - 1) / kMaxRead * kMaxRead;
        }
        carry_.assign(start + cut, start + filled);
        chunk.size = cut;
    }

  private:
    std::size_t read(char* into, std::size_t size) {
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

    std::FILE* file_;
    std::size_t chunkBytes_;
    std::vector<char> carry_;  // bytes read past the last chunk's end
    bool ended_ = false;
    bool failed_ = false;
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads the pieces of the file ahead of the walk on a thread of its own (a pool of one) and has
// parsePool parse each as soon as it is read, keeping at most `window` pieces out at once; the
// walk takes them back in file order. Used only when that thread could be started.
class ReadAhead {
  public:
    ReadAhead(ChunkReader& reader, nutrova::WorkerPool& parsePool, std::size_t window)
        : reader_(reader), parsePool_(parsePool), free_(window) {}
    // Requires the reader's end (stop(), then the end of its pool). Waits for the parsing of the
    // pieces the walk did not take, which the parsers may still be reading.
    ~ReadAhead() {
        for (const std::unique_ptr<Chunk>& chunk : ready_) {
            if (chunk->parsed.valid()) {
                chunk->parsed.wait();
            }
        }
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading on readerPool's thread, beginning with first, which is already read.
    void start(nutrova::WorkerPool& readerPool, std::unique_ptr<Chunk> first) {
        // Kept before it is handed to a parser, so that it outlives the parsing whatever fails.
        ready_.push_back(std::move(first));
        submitParse(*ready_.back());
        done_ = readerPool.submit(std::packaged_task<void()>([this] { run(); }));
    }

    // The next piece in file order, parsed; null once the file is read. Rethrows what the
    // reading or the parsing threw.
    std::unique_ptr<Chunk> next() {
        std::unique_ptr<Chunk> chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !ready_.empty() || ended_; });
            if (ready_.empty()) {
                lock.unlock();
                done_.get();  // the reader's failure, if any
                return nullptr;
            }
            chunk = std::move(ready_.front());
            ready_.pop_front();
        }
        chunk->parsed.get();
        return chunk;
    }

    // Gives a piece the walk is done with back for the next read.
    void recycle(std::unique_ptr<Chunk> chunk) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            spare_.push_back(std::move(chunk));
        }
        changed_.notify_all();
    }

    // Makes the reader stop at its next piece; the reader pool's end then waits for it.
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

  private:
    void submitParse(Chunk& chunk) {
        Chunk* const target = &chunk;
        target->parsed =
            parsePool_.submit(std::packaged_task<void()>([target] { parseChunk(*target); }));
    }

    // The reader's loop: a spare piece (or a new one while fewer than the window are out) is
    // filled with the next bytes of the file and handed to the parsers and the walk.
    void run() {
        struct Ended {
            ReadAhead& ahead;
            ~Ended() {
                {
                    const std::lock_guard<std::mutex> lock(ahead.mutex_);
                    ahead.ended_ = true;
                }
                ahead.changed_.notify_all();
            }
        } ended{*this};
        while (reader_.more()) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !spare_.empty() || free_ > 0; });
                if (stopping_) {
                    return;
                }
                if (!spare_.empty()) {
                    chunk = std::move(spare_.back());
                    spare_.pop_back();
                } else {
                    --free_;
                }
            }
            if (!chunk) {
                chunk = std::make_unique<Chunk>();
            }
            reader_.next(*chunk);
            if (chunk->size == 0) {
                return;  // the file ended right at the last piece's end
            }
            submitParse(*chunk);
            try {
                const std::lock_guard<std::mutex> lock(mutex_);
                ready_.push_back(std::move(chunk));
            } catch (...) {
                chunk->parsed.wait();  // no parser may go on reading a piece that goes
                throw;
            }
            changed_.notify_all();
        }
    }

    ChunkReader& reader_;  // the reader thread's alone once started
    nutrova::WorkerPool& parsePool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Chunk>> ready_;   // read, in file order; guarded by mutex_
    std::vector<std::unique_ptr<Chunk>> spare_;  // guarded by mutex_
    std::size_t free_;                           // pieces still to be made; guarded by mutex_
    bool stopping_ = false;                      // guarded by mutex_
    bool ended_ = false;                         // the reader is done; guarded by mutex_
    std::future<void> done_;
};

// The walk of the lines in order on this thread, with parsing on plan.threads threads: the file
// is cut into chunks that workers parse while this thread, or a reader thread of its own where
// one can be started, reads ahead. Returns false when a line failed, its error printed.
bool walkInChunks(ChunkReader& reader, const WorkPlan& plan, ImportState& state,
                  unsigned long long& lineCount) {
    std::string suffix;
    auto first = std::make_unique<Chunk>();
    reader.next(*first);
    if (!reader.more()) {
        // One chunk holds the whole file: no thread would gain anything.
        parseChunk(*first);
        return applyChunk(*first, state, suffix, lineCount);
    }
    std::deque<std::unique_ptr<Chunk>> parsing;  // in file order, without a reader thread
    std::vector<std::unique_ptr<Chunk>> spare;
    // Declared after the chunks: the workers end before the chunks they parse go.
    nutrova::WorkerPool pool(plan.threads);
    // Two chunks a worker keeps every worker busy while this thread applies one.
    const std::size_t window = 2 * std::size_t{pool.size()} + 2;
    {
        ReadAhead ahead(reader, pool, window);
        nutrova::WorkerPool readerPool(1);
        if (readerPool.size() == 1) {
            // However the walk ends, the reader stops before the pool's end waits for it.
            struct Stop {
                ReadAhead& ahead;
                ~Stop() { ahead.stop(); }
            } stop{ahead};
            ahead.start(readerPool, std::move(first));
            while (std::unique_ptr<Chunk> done = ahead.next()) {
                if (!applyChunk(*done, state, suffix, lineCount)) {
                    return false;
                }
                ahead.recycle(std::move(done));
            }
            return true;
        }
    }
    auto submit = [&pool, &parsing](std::unique_ptr<Chunk> chunk) {
        Chunk* const target = chunk.get();
        target->parsed = pool.submit(std::packaged_task<void()>([target] { parseChunk(*target); }));
        parsing.push_back(std::move(chunk));
    };
    submit(std::move(first));
    while (!parsing.empty()) {
        while (parsing.size() < window && reader.more()) {
            std::unique_ptr<Chunk> chunk;
            if (spare.empty()) {
                chunk = std::make_unique<Chunk>();
            } else {
                chunk = std::move(spare.back());
                spare.pop_back();
            }
            reader.next(*chunk);
            submit(std::move(chunk));
        }
        std::unique_ptr<Chunk> done = std::move(parsing.front());
        parsing.pop_front();
        done->parsed.get();  // a worker's exception (out of memory) goes on from here
        if (!applyChunk(*done, state, suffix, lineCount)) {
            return false;
        }
        spare.push_back(std::move(done));
    }
    return true;
}

// The import with parsing on plan.threads threads: the same results, messages and files as
// importOneByOne.
void importInChunks(const std::string& path, const WorkPlan& plan) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        std::printf("Error - unable to open file %s.\n", path.c_str());
        return;
    }
    ImportState state;
    unsigned long long lineCount = 0;  // 64 bits, as in importOneByOne
    ChunkReader reader(file.get(), std::max<std::size_t>(plan.chunkBytes, 2 * kMaxRead + 2));
    if (!walkInChunks(reader, plan, state, lineCount)) {
        return;
    }
    if (reader.failed()) {
        std::printf("Error - unable to read file %s.\n", path.c_str());
        return;
    }
    file.reset();
    finishImport(state, plan, path, lineCount);
}

}  // namespace

WorkPlan WorkPlan::automatic() {
    WorkPlan plan;
    plan.threads = nutrova::usableCores();
    return plan;
}

void importCsv(const std::string& path) {
    importCsv(path, WorkPlan::automatic());
}

void importCsv(const std::string& path, const WorkPlan& plan) {
    std::printf("Importing from file %s\n", path.c_str());
    if (plan.threads > 1) {
        importInChunks(path, plan);
    } else {
        importOneByOne(path, plan);
    }
}
