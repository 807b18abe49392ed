#include "converter_api.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv_lines.h"
#include "app/drivers.h"
#include "app/list_check.h"
#include "food/csv_form.h"
#include "food/csv_messages.h"
#include "food/csv_writer.h"
#include "food/food_record.h"
#include "food/sheet_csv.h"
#include "food/windows1252.h"
#include "pdb/pdb.h"
#include "platform/fatal.h"
#include "platform/line_reader.h"

namespace fs = std::filesystem;

namespace {

// Standard output of a driver goes to a file beside its job folder (the folder's name with this
// added), so that the folder holds nothing but the input's link and what the driver wrote.
constexpr const char kCaptureSuffix[] = ".stdout";
constexpr const char kLineErrorStart[] = "Error on line ";
// What starts the import's warnings and notices on a line of their own (every one follows the
// line "Importing from file ...").
constexpr const char* kWarningStarts[] = {"\nWarning", "\nSkipping line "};

// How the bytes of a text become characters: UTF-8 when the text is valid UTF-8 and Windows-1252
// otherwise (Auto, for texts of no known set), or as the set a whole file was found to be in.
enum class TextSet { Auto, Utf8, Windows1252 };

// Builds one JSON text.
class Json {
  public:
    Json& raw(std::string_view text) {
        out_ += text;
        return *this;
    }
    // A text of bytes in set: with Auto kept as it is when it is UTF-8, else read as the
    // handheld's set, Windows-1252; with Utf8 a byte of no valid sequence becomes U+FFFD.
    Json& string(std::string_view text, TextSet set = TextSet::Auto) {
        static const char kHex[] = "0123456789abcdef";
        const bool utf8 = set == TextSet::Utf8 || (set == TextSet::Auto && isUtf8(text));
        out_ += '"';
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x80 && !utf8) {
                const nutrova::Utf8Bytes& character = nutrova::windows1252ToUtf8(byte);
                out_.append(character.bytes, character.length);
            } else if (byte >= 0x80) {
                const auto* at = reinterpret_cast<const unsigned char*>(text.data()) + i;
                const nutrova::Utf8Char character = nutrova::decodeUtf8(at, at + (text.size() - i));
                if (character.length == 0) {
                    out_ += "\xEF\xBF\xBD";
                } else {
                    out_.append(text.data() + i, character.length);
                    i += character.length - 1;
                }
            } else if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else if (c == '\n') {
                out_ += "\\n";
            } else if (c == '\r') {
                out_ += "\\r";
            } else if (c == '\t') {
                out_ += "\\t";
            } else if (byte < 0x20) {
                out_ += "\\u00";
                out_ += kHex[byte >> 4];
                out_ += kHex[byte & 0xF];
            } else {
                out_ += c;
            }
        }
        out_ += '"';
        return *this;
    }
    Json& number(std::uint64_t value) {
        out_ += std::to_string(value);
        return *this;
    }
    Json& boolean(bool value) { return raw(value ? "true" : "false"); }
    // A key and its colon, with a comma before it unless it opens the object.
    Json& key(std::string_view name) {
        if (!out_.empty() && out_.back() != '{') {
            out_ += ',';
        }
        string(name);
        out_ += ':';
        return *this;
    }
    // A comma unless the array has just been opened.
    Json& next() {
        if (!out_.empty() && out_.back() != '[') {
            out_ += ',';
        }
        return *this;
    }
    const std::string& text() const { return out_; }

  private:
    // True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
    static bool isUtf8(std::string_view text) {
        const auto* at = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = at + text.size();
        while (at < end) {
            if (*at < 0x80) {
                ++at;
                continue;
            }
            const unsigned length = nutrova::decodeUtf8(at, end).length;
            if (length == 0) {
                return false;
            }
            at += length;
        }
        return true;
    }

    std::string out_;
};

// The answer handed to the page; lives until the next call.
const char* answer(const Json& json) {
    static std::string text;
    text = json.text();
    return text.c_str();
}

struct PdbCloser {
    void operator()(Pdb* pdb) const { pdb_discard(pdb); }
};
using OwnedPdb = std::unique_ptr<Pdb, PdbCloser>;

// Makes fatal errors throw for the lifetime of one call, whatever handler was in place.
class FatalErrorsThrow {
  public:
    FatalErrorsThrow() : previous_(nutrova::setFatalHandler(nutrova::throwingFatalHandler)) {}
    ~FatalErrorsThrow() { nutrova::setFatalHandler(previous_); }
    FatalErrorsThrow(const FatalErrorsThrow&) = delete;
    FatalErrorsThrow& operator=(const FatalErrorsThrow&) = delete;

  private:
    nutrova::FatalHandler previous_;
};

// Databases parsed by this API (openDatabase), and rows answered from views.
std::uint64_t parseCount = 0;
std::uint64_t rowCount = 0;

// Opens the database at path. Returns null with message set when the converter refuses it.
OwnedPdb openDatabase(const std::string& path, std::string& message) {
    ++parseCount;
    FatalErrorsThrow guard;
    try {
        return OwnedPdb(pdb_open(path.c_str()));
    } catch (const nutrova::FatalErrorException& error) {
        message = error.message();
        return nullptr;
    }
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// A header date (seconds since 1904-01-01 00:00:00 UTC) as {"seconds", "text"}.
void writeDate(Json& json, std::uint32_t seconds) {
    const std::int64_t unixSeconds =
        static_cast<std::int64_t>(seconds) - static_cast<std::int64_t>(PALM_EPOCH_OFFSET);
    const std::int64_t days = (unixSeconds >= 0 ? unixSeconds : unixSeconds - 86399) / 86400;
    const std::int64_t secondOfDay = unixSeconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    char text[96];
    std::snprintf(
        text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld:%02lld UTC",
        static_cast<long long>(year), month, day, static_cast<long long>(secondOfDay / 3600),
        static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
    json.raw("{").key("seconds").number(seconds).key("text").string(text).raw("}");
}

// The header fields of an open database, as the members of an object (no braces).
void writeHeaderMembers(Json& json, const Pdb* pdb) {
    json.key("name").string(pdb_getName(pdb));
    json.key("type").string(pdb_getType(pdb));  // copied before the shared buffer changes
    json.key("creator").string(pdb_getCreator(pdb));
    json.key("attributes").number(pdb->header.attributes);
    json.key("version").number(pdb_getVersion(pdb));
    json.key("created");
    writeDate(json, pdb->header.creationDate);
    json.key("modified");
    writeDate(json, pdb->header.modificationDate);
    json.key("backedUp");
    writeDate(json, pdb->header.backupDate);
    json.key("records").number(pdb_getNumRecords(pdb));
}

// Why the export leaves record index out, or nullptr when it writes it. bytes receives the
// record's stored bytes.
const char* skipReason(const Pdb* pdb, std::uint16_t index, std::vector<std::uint8_t>& bytes) {
    const int length = pdb_getRecord(pdb, index, nullptr);
    if (length <= 0) {
        return "empty";
    }
    bytes.resize(static_cast<std::size_t>(length));
    pdb_getRecord(pdb, index, bytes.data());
    if (!isValidFoodRecord(bytes.data(), bytes.size())) {
        return "not a valid food record";
    }
    return nullptr;
}

// The 26 fields of a valid stored record, formatted as the CSV writer formats them.
void writeFoodFields(Json& json, std::vector<std::uint8_t>& bytes) {
    // The record is read through a whole FoodRecord, as the export's working buffer is.
    if (bytes.size() < sizeof(FoodRecord)) {
        bytes.resize(sizeof(FoodRecord));
    }
    auto* food = reinterpret_cast<FoodRecord*>(bytes.data());
    swapFoodRecordFields(food);
    const char* texts = reinterpret_cast<const char*>(bytes.data()) + FOOD_FIXED_SIZE;
    json.raw("[");
    for (const std::uint16_t offset :
         {food->groupOffset, food->categoryOffset, food->servingOffset, food->descriptionOffset}) {
        json.next().string(texts + offset);
    }
    json.next().string(std::to_string(food->calories));
    for (int nutrient = 0; nutrient < NUTRIENT_COUNT; ++nutrient) {
        json.next().string(nutrova::formatAmount(getU24(food->amounts[nutrient])));
    }
    json.raw("]");
}

// One driver run: its captured standard output and whether it ended in a fatal error.
struct DriverRun {
    std::string messages;
    bool fatal = false;
    std::vector<std::string> outputs;  // regular files the driver left in the job folder, sorted
};

// Runs driver on the input as the command line does in a folder holding only that input: the
// input is linked into the new jobFolder under its own name, and the driver gets that name.
template <typename Driver>
DriverRun runDriver(const Driver& driver, const std::string& inputPath,
                    const std::string& jobFolder) {
    DriverRun run;
    const fs::path input = fs::absolute(inputPath);
    const fs::path folder = fs::absolute(jobFolder);
    const std::string capture = folder.string() + kCaptureSuffix;
    const std::string name = input.filename().string();
    fs::create_directories(folder);
    fs::create_symlink(input, folder / name);
    const fs::path previousFolder = fs::current_path();
    fs::current_path(folder);
    std::fflush(stdout);
    if (std::freopen(capture.c_str(), "w", stdout) == nullptr) {
        run.messages = "(standard output could not be captured)\n";
    }
    {
        FatalErrorsThrow guard;
        try {
            driver(name);
        } catch (const nutrova::FatalErrorException& error) {
            // The command line prints the message as it is, then ends: nothing follows it.
            std::fputs(error.message().c_str(), stdout);
            run.fatal = true;
        }
    }
    std::fflush(stdout);
    fs::current_path(previousFolder);
    run.messages += readWholeFile(capture);
    // Standard output stays open on the file until the next run; it is only unnamed here.
    fs::remove(capture);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            run.outputs.push_back(entry.path().filename().string());
        }
    }
    std::sort(run.outputs.begin(), run.outputs.end());
    return run;
}

// The texts of the lines numbered (from 1, as the import numbers them) in wanted, read from
// bytes in form by the import's own reader of lines, each without its line end; a handheld read
// ends at its first zero byte, as its parser sees it.
std::map<unsigned long long, std::string> lineTexts(
    std::string_view bytes, nutrova::CsvForm form,
    std::map<unsigned long long, std::string> wanted) {
    if (wanted.empty()) {
        return wanted;
    }
    csv_import::SheetEnds ends;
    nutrova::LineReader reader(bytes, csv_import::linesOf(form, ends), true, true);
    nutrova::LineRead line;
    unsigned long long number = 0;
    const unsigned long long last = wanted.rbegin()->first;
    while (number < last && reader.next(line)) {
        const auto found = wanted.find(++number);
        if (found == wanted.end()) {
            continue;
        }
        std::string_view text = line.text;
        if (form == nutrova::CsvForm::Handheld) {
            text = text.substr(0, std::min(text.find('\0'), text.size()));
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
            }
        }
        found->second = text;
    }
    return wanted;
}

// The set the texts of a list in form are shown in: the sheet form's set is the whole file's.
TextSet listTextSet(std::string_view bytes, nutrova::CsvForm form) {
    if (form == nutrova::CsvForm::Handheld) {
        return TextSet::Auto;
    }
    nutrova::SheetCharsetDetector detector;
    detector.feed(bytes);
    return detector.result() == nutrova::SheetCharset::Utf8 ? TextSet::Utf8 : TextSet::Windows1252;
}

// The check's bad lines and warnings of a list the import rejected or warned about:
//   "badLines": [{"number", "reason", "field": label or null,
//                 "text": [before the field, the field, after it]}, ...],
//   "warnings": [{"number" (0 for the whole file), "message", "text": the line or null}, ...]
void writeCheck(Json& json, const ListCheck& check, std::string_view bytes, nutrova::CsvForm form) {
    const TextSet set = listTextSet(bytes, form);
    json.key("badLines").raw("[");
    for (const ListCheck::BadLine& bad : check.badLines) {
        const std::string_view text = bad.text;
        const std::size_t end = std::min(bad.end, text.size());
        const std::size_t begin = std::min(bad.begin, end);
        json.next().raw("{").key("number").number(bad.line).key("reason").string(bad.message);
        json.key("field");
        if (bad.field >= 0) {
            json.string(nutrova::csv::fieldLabel(bad.field));
        } else {
            json.raw("null");
        }
        json.key("text").raw("[").string(text.substr(0, begin), set).raw(",");
        json.string(text.substr(begin, end - begin), set).raw(",");
        json.string(text.substr(end), set).raw("]}");
    }
    std::map<unsigned long long, std::string> wanted;
    for (const ListCheck::Warning& warning : check.warnings) {
        if (warning.line > 0) {
            wanted.emplace(warning.line, std::string());
        }
    }
    const std::map<unsigned long long, std::string> texts = lineTexts(bytes, form, wanted);
    json.raw("]").key("warnings").raw("[");
    for (const ListCheck::Warning& warning : check.warnings) {
        json.next().raw("{").key("number").number(warning.line);
        json.key("message").string(warning.text).key("text");
        if (const auto found = texts.find(warning.line); found != texts.end()) {
            json.string(found->second, set);
        } else {
            json.raw("null");
        }
        json.raw("}");
    }
    json.raw("]");
}

// True when the import's messages report a rejected line, a warning or a notice.
bool needsCheck(const std::string& messages) {
    if (messages.find(std::string("\n") + kLineErrorStart) != std::string::npos) {
        return true;
    }
    for (const char* start : kWarningStarts) {
        if (messages.find(start) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The answer to a form that is neither "sheet" nor "handheld": the command line's message.
const char* unknownForm(const char* form) {
    Json json;
    json.raw("{").key("error").string(std::string("Unknown CSV form: ") + form).raw("}");
    return answer(json);
}

// An answer object opened with what every driver run reports.
Json startAnswer(const DriverRun& run, nutrova::CsvForm form) {
    Json json;
    json.raw("{").key("messages").string(run.messages).key("fatal").boolean(run.fatal);
    json.key("form").string(nutrova::csvFormName(form));
    return json;
}

// The header of pdb, or {"error": message} when it is null.
void writeDescription(Json& json, const Pdb* pdb, const std::string& message) {
    if (pdb == nullptr) {
        json.raw("{").key("error").string(message).raw("}");
        return;
    }
    json.raw("{");
    writeHeaderMembers(json, pdb);
    json.raw("}");
}

// Rows first to first + count - 1 of pdb, as nutrova_view_rows answers them.
void writeRows(Json& json, const Pdb* pdb, int first, int count) {
    const int total = pdb_getNumRecords(pdb);
    json.raw("{").key("total").number(static_cast<std::uint64_t>(total)).key("rows").raw("[");
    const int last = std::min(total, first + std::max(count, 0));
    std::vector<std::uint8_t> bytes;
    for (int i = std::max(first, 0); i < last; ++i) {
        const auto index = static_cast<std::uint16_t>(i);
        json.next().raw("{").key("record").number(static_cast<std::uint64_t>(i) + 1);
        if (const char* reason = skipReason(pdb, index, bytes)) {
            json.key("skipped").string(reason);
        } else {
            json.key("fields");
            writeFoodFields(json, bytes);
        }
        json.raw("}");
        ++rowCount;
    }
    json.raw("]}");
}

// The open views by id. Ids count up from 1 and are never reused, so that a page holding an id
// of a closed view gets "no such view", never another database.
std::map<int, OwnedPdb>& views() {
    static std::map<int, OwnedPdb> open;
    return open;
}
int lastViewId = 0;

}  // namespace

const char* nutrova_fields() {
    Json json;
    json.raw("[");
    for (const char* label : {"Group", "Category", "Serving", "Description", "Calories"}) {
        json.next().string(label);
    }
    for (const char* label : nutrientNames) {
        json.next().string(label);
    }
    json.raw("]");
    return answer(json);
}

const char* nutrova_import(const char* inputPath, const char* jobFolder, const char* form) {
    nutrova::CsvForm csvForm = nutrova::CsvForm::Handheld;
    if (!nutrova::parseCsvForm(form, csvForm)) {
        return unknownForm(form);
    }
    const DriverRun run = runDriver(
        [csvForm](const std::string& name) { importCsv(name, csvForm, WorkPlan::automatic()); },
        inputPath, jobFolder);
    Json json = startAnswer(run, csvForm);
    ListCheck check;
    std::string bytes;
    if (!run.fatal && needsCheck(run.messages)) {
        bytes = readWholeFile(inputPath);
        FatalErrorsThrow guard;
        try {
            check = checkFoodList(bytes, csvForm, fs::path(inputPath).filename().string());
        } catch (const nutrova::FatalErrorException&) {
            check = ListCheck();  // out of memory: the messages say what the import found
        } catch (const std::bad_alloc&) {
            check = ListCheck();
        }
    }
    writeCheck(json, check, bytes, csvForm);

    // Every database first, so that each can list the others that share its name.
    std::vector<OwnedPdb> databases;
    std::vector<std::string> refusals(run.outputs.size());
    std::map<std::string, std::vector<std::string>> filesByName;
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        databases.push_back(openDatabase(fs::path(jobFolder) / run.outputs[i], refusals[i]));
        if (databases[i] != nullptr) {
            filesByName[pdb_getName(databases[i].get())].push_back(run.outputs[i]);
        }
    }
    json.key("databases").raw("[");
    for (std::size_t i = 0; i < run.outputs.size(); ++i) {
        json.next().raw("{").key("file").string(run.outputs[i]);
        if (databases[i] == nullptr) {
            json.key("error").string(refusals[i]).raw("}");
            continue;
        }
        writeHeaderMembers(json, databases[i].get());
        json.key("sharesNameWith").raw("[");
        for (const std::string& other : filesByName[pdb_getName(databases[i].get())]) {
            if (other != run.outputs[i]) {
                json.next().string(other);
            }
        }
        json.raw("]}");
    }
    json.raw("]}");
    return answer(json);
}

const char* nutrova_export(const char* inputPath, const char* jobFolder, const char* form) {
    nutrova::CsvForm csvForm = nutrova::CsvForm::Handheld;
    if (!nutrova::parseCsvForm(form, csvForm)) {
        return unknownForm(form);
    }
    const DriverRun run = runDriver(
        [csvForm](const std::string& name) { exportPdb(name, csvForm, WorkPlan::automatic()); },
        inputPath, jobFolder);
    Json json = startAnswer(run, csvForm);
    json.key("input");
    std::string message;
    const OwnedPdb pdb = openDatabase(inputPath, message);
    writeDescription(json, pdb.get(), message);
    json.key("skipped").raw("[");
    if (pdb != nullptr) {
        std::vector<std::uint8_t> bytes;
        const std::uint16_t count = pdb_getNumRecords(pdb.get());
        for (std::uint16_t i = 0; i < count; ++i) {
            if (const char* reason = skipReason(pdb.get(), i, bytes)) {
                json.next().raw("{").key("record").number(i + 1u).key("reason").string(reason);
                json.raw("}");
            }
        }
    }
    json.raw("]").key("outputs").raw("[");
    for (const std::string& output : run.outputs) {
        json.next().string(output);
    }
    json.raw("]}");
    return answer(json);
}

const char* nutrova_describe(const char* path) {
    Json json;
    std::string message;
    const OwnedPdb pdb = openDatabase(path, message);
    writeDescription(json, pdb.get(), message);
    return answer(json);
}

const char* nutrova_view_open(const char* path) {
    Json json;
    std::string message;
    OwnedPdb pdb = openDatabase(path, message);
    if (pdb == nullptr) {
        json.raw("{").key("error").string(message).raw("}");
        return answer(json);
    }
    const std::uint16_t total = pdb_getNumRecords(pdb.get());
    views().emplace(++lastViewId, std::move(pdb));
    json.raw("{").key("view").number(static_cast<std::uint64_t>(lastViewId));
    json.key("total").number(total).raw("}");
    return answer(json);
}

const char* nutrova_view_rows(int view, int first, int count) {
    Json json;
    const auto found = views().find(view);
    if (found == views().end()) {
        json.raw("{").key("error").string("no such view").raw("}");
        return answer(json);
    }
    writeRows(json, found->second.get(), first, count);
    return answer(json);
}

void nutrova_view_close(int view) {
    views().erase(view);
}

const char* nutrova_view_stats() {
    std::uint64_t bytes = 0;
    for (const auto& [id, pdb] : views()) {
        bytes += pdb_getBytesHeld(pdb.get());
    }
    Json json;
    json.raw("{").key("views").number(views().size()).key("bytes").number(bytes);
    json.key("parses").number(parseCount).key("rows").number(rowCount).raw("}");
    return answer(json);
}
