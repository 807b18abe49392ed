// The converter as the web page's worker calls it.
//
// Every function runs the converter's own code on files of the module's in-memory file system
// and answers with one JSON text in UTF-8, valid until the next call of any of these functions.
// The converter's texts are bytes in no stated character set: a text that is UTF-8 is passed on
// as it is, any other is shown as the handheld's set, Windows-1252. The lines of a list in the
// sheet form are shown in the set the sheet form found the whole file in. Files to download are
// never touched by this: the page takes their bytes from the file system. Nothing here parses the
// command line's messages except to tell whether the import rejected a line or warned ("Error on
// line n: ...", "Warning...", "Skipping line ..."), which are the import's documented messages.
//
// Failures of the file system itself (jobFolder exists already, the input's link cannot be made)
// throw std::filesystem::filesystem_error; the worker then starts a new module.
//
// A fatal error of the converter does not end the module: it is caught, its message is added to
// the captured output exactly as the command line prints it (without a line end), and "fatal" is
// true in the answer. The driver's own cleanup runs as the error unwinds, so the module can take
// the next file at once.
#pragma once

extern "C" {

// The 26 column labels of a food, in field order: the four texts, Calories and the 21 nutrients
// with their units. Answer: ["Group", ..., "Zinc (mg)"].
const char* nutrova_fields();

// Requires inputPath naming a readable file and jobFolder naming a folder that does not exist
// yet. Makes jobFolder, links the input into it under its own file name, and runs the import
// there as "-c form -i name" does on the command line in that folder, its standard output going
// to the file jobFolder + ".stdout" (removed again before the answer). The current folder is
// restored afterwards. form is "sheet" or "handheld"; any other gives {"error": "Unknown CSV
// form: form"} and runs nothing. Answer:
//   {"messages": standard output, "fatal": bool, "form": form,
//    "badLines": [{"number": n, "reason": the error's text, "field": its field's label or null
//                  when it concerns the whole line, "text": [the line's text before the field,
//                  the field, the text after it]}, ...],
//    "warnings": [{"number": n (0: the whole file), "message": as printed, "text": the line's
//                  text or null}, ...],
//    "databases": [database, ...]}
// where badLines and warnings are what "-t" finds in the list (list_check.h), every bad line
// and every warning in line order with the line's text as the import read it (no line end, no
// byte-order mark), asked only when the import rejected a line or warned; and databases are
// the files the import wrote into jobFolder, sorted by name (empty when a line was rejected),
// each described as by nutrova_describe with "file" added, plus "sharesNameWith": the other
// written files whose database name is the same.
const char* nutrova_import(const char* inputPath, const char* jobFolder, const char* form);

// Requires inputPath naming a readable file and jobFolder naming a folder that does not exist
// yet. Runs the export there as "-c form -e name" does on the command line, in the same way as
// the import. Answer:
//   {"messages": ..., "fatal": bool, "form": form,
//    "input": what nutrova_describe answers for the input,
//    "skipped": [{"record": n from 1, "reason": "empty" or "not a valid food record"}, ...],
//    "outputs": [file name, ...]}
const char* nutrova_export(const char* inputPath, const char* jobFolder, const char* form);

// Describes the database file at path: {"name", "type", "creator", "attributes", "version",
// "created", "modified", "backedUp" (each {"seconds": since 1904, "text": "YYYY-MM-DD hh:mm:ss
// UTC"}), "records": count}, or {"error": the converter's message} when it is not a database.
const char* nutrova_describe(const char* path);

// Databases kept open for browsing. A view holds one database, parsed once when it is opened,
// so that each page of rows costs only the rows it holds however far the browsing has gone; it
// holds the database's memory until nutrova_view_close.

// Requires path naming a file. Parses the database at path and keeps it as a new view; the file
// may be removed afterwards. Answer: {"view": id (from 1, never used again), "total": record
// count}, or {"error": the converter's message} when it is not a database (no view is kept).
const char* nutrova_view_open(const char* path);

// Requires first >= 0 and count >= 0. Reads records first to first + count - 1 (those that
// exist) of view's database. Answer: {"total": record count, "rows": [row, ...]} where a row is
// {"record": n from 1, "fields": [26 texts]} for a food record, formatted as the CSV writer
// formats them, or {"record": n, "skipped": reason} for a record the export leaves out;
// {"error": "no such view"} for an id that is not open.
const char* nutrova_view_rows(int view, int first, int count);

// Frees view's database. An id that is not open is ignored.
void nutrova_view_close(int view);

// What the views cost, for tests of the page's memory and work: {"views": open views, "bytes":
// record bytes their databases hold, "parses": databases this API has parsed since the module
// started (views and the descriptions of nutrova_import, nutrova_export and nutrova_describe),
// "rows": rows nutrova_view_rows has answered since the module started}.
const char* nutrova_view_stats();
}
