// The page's worker: holds the converter's WebAssembly module and runs every job on it, so that
// the page stays responsive however long a job takes.
//
// Requests (from the page), each with its id:
//   {op: "fields"}                          -> {fields: the 26 column labels}
//   {op: "import" | "export", file, form}   -> what nutrova_import / nutrova_export answer in
//        form ("sheet" or "handheld"; another gives {error}), with
//        files: [{name, bytes}] (the files the job wrote, their bytes transferred) and, for an
//        export, view: {view, total} (its database kept parsed for browsing) or null
//   {op: "open", file}                      -> {view, total} or {error}: the database in file
//        (a Blob or File) read once, parsed once and kept until "close"
//   {op: "rows", view, first, count}        -> {total, rows} or {error}: one page of a view
//   {op: "close", views: [id, ...]}         -> {}: frees the views' databases
//   {op: "zip", files: [{name, file}]}      -> {bytes}: the files (Blobs) as one zip file
//   {op: "stats"}                           -> {views, bytes, parses, rows} of the module's views
//        (nutrova_view_stats) and bytesRead: the bytes of every file the page has handed over
// file is always a Blob or a File: the page never copies bytes into a request, so what the
// worker reads is what bytesRead counts.
// Answers: {id, type: "progress", done, total} while a job reads its input, then {id, type:
// "result", result} or {id, type: "failed", message} when the module itself broke (the page
// then starts a new worker, and every view is gone with the old one).
// Nothing here reads the food list or the databases: the module does.
'use strict';

importScripts('nutrova.js', 'fflate.js');

const modulePromise = createNutrova();
let jobCount = 0;
let bytesRead = 0;

// Reports how far the module has read the input file at path, by watching the reads the
// converter makes on it (at most about a hundred reports per file).
function watchReads(module, path, total, report) {
    const node = module.FS.lookupPath(path).node;
    const ops = node.stream_ops;
    const step = Math.max(1, Math.floor(total / 100));
    let reported = -step;
    node.stream_ops = Object.assign({}, ops, {
        read(stream, buffer, offset, length, position) {
            const count = ops.read(stream, buffer, offset, length, position);
            const done = position + count;
            // Once read to its end the file is done: a second reading (the check of a list
            // with bad lines or warnings) is no part of the progress.
            if (reported === total) {
                return count;
            }
            if (done - reported >= step || done === total) {
                reported = done;
                report(done, total);
            }
            return count;
        },
    });
}

// Removes a folder of the in-memory file system with the files in it.
function removeFolder(module, folder) {
    const FS = module.FS;
    for (const name of FS.readdir(folder)) {
        if (name !== '.' && name !== '..') {
            FS.unlink(folder + '/' + name);
        }
    }
    FS.rmdir(folder);
}

// A file name the in-memory file system takes as one name.
function safeName(name, fallback) {
    const cleaned = String(name || '').replace(/[\/\0]/g, '-');
    return cleaned === '' || cleaned === '.' || cleaned === '..' ? fallback : cleaned;
}

// The bytes of a Blob or File the page handed over. Throws when the browser cannot read it.
async function bytesOf(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    bytesRead += bytes.length;
    return bytes;
}

function call(module, name, types, values) {
    return JSON.parse(module.ccall(name, 'string', types, values));
}

async function runJob(module, request) {
    const FS = module.FS;
    const job = ++jobCount;
    const inFolder = '/in' + job;
    const jobFolder = '/job' + job;
    const name = safeName(request.file.name, request.op === 'import' ? 'list.csv' : 'database.pdb');
    const inputPath = inFolder + '/' + name;
    let bytes;
    try {
        bytes = await bytesOf(request.file);
    } catch (error) {
        // The browser could not read the file (moved, removed or changed since it was picked):
        // the converter never saw it, and the module is as it was.
        return {readError: String(error), files: []};
    }
    FS.mkdir(inFolder);
    FS.writeFile(inputPath, bytes);
    bytes = null;  // the module's file system holds the only copy now
    watchReads(module, inputPath, FS.stat(inputPath).size, (done, total) => {
        self.postMessage({id: request.id, type: 'progress', done, total});
    });
    try {
        const entry = request.op === 'import' ? 'nutrova_import' : 'nutrova_export';
        const result = call(
            module, entry, ['string', 'string', 'string'], [inputPath, jobFolder, request.form]);
        if (result.error) {
            return {error: result.error, files: []};  // a form the converter does not know
        }
        const outputs =
            request.op === 'import' ? result.databases.map((d) => d.file) : result.outputs;
        result.files = outputs.map((file) => ({
                                       name: file,
                                       bytes: FS.readFile(jobFolder + '/' + file),
                                   }));
        if (request.op === 'export') {
            // Kept parsed for the foods table, so that the page keeps none of the input's bytes.
            const view = result.input.error ?
                null :
                call(module, 'nutrova_view_open', ['string'], [inputPath]);
            result.view = view && !view.error ? view : null;
        }
        return result;
    } finally {
        if (FS.analyzePath(jobFolder).exists) {
            removeFolder(module, jobFolder);
        }
        removeFolder(module, inFolder);
    }
}

async function openView(module, request) {
    let bytes;
    try {
        bytes = await bytesOf(request.file);
    } catch (error) {
        return {error: 'The browser could not read the file (' + String(error) + ').'};
    }
    const path = '/view.pdb';
    module.FS.writeFile(path, bytes);
    try {
        return call(module, 'nutrova_view_open', ['string'], [path]);
    } finally {
        module.FS.unlink(path);
    }
}

async function makeZip(request) {
    const entries = {};
    for (const file of request.files) {
        entries[file.name] = await bytesOf(file.file);
    }
    return {bytes: fflate.zipSync(entries, {level: 6})};
}

async function answer(module, request) {
    switch (request.op) {
        case 'import':
        case 'export':
            return runJob(module, request);
        case 'open':
            return openView(module, request);
        case 'rows':
            return call(
                module, 'nutrova_view_rows', ['number', 'number', 'number'],
                [request.view, request.first, request.count]);
        case 'close':
            for (const view of request.views) {
                module.ccall('nutrova_view_close', null, ['number'], [view]);
            }
            return {};
        case 'fields':
            return {fields: call(module, 'nutrova_fields', [], [])};
        case 'zip':
            return makeZip(request);
        case 'stats':
            return Object.assign(call(module, 'nutrova_view_stats', [], []), {bytesRead});
        default:
            throw new Error('unknown request ' + request.op);
    }
}

// Jobs run one after the other, in the order they came.
let queue = Promise.resolve();

self.onmessage = (event) => {
    const request = event.data;
    queue = queue.then(async () => {
        try {
            const result = await answer(await modulePromise, request);
            const transfer = [];
            for (const file of result.files || []) {
                transfer.push(file.bytes.buffer);
            }
            if (result.bytes instanceof Uint8Array) {
                transfer.push(result.bytes.buffer);
            }
            self.postMessage({id: request.id, type: 'result', result}, transfer);
        } catch (error) {
            // The module broke (a trap, or memory exhausted outside the converter's own checks):
            // nothing in it can be trusted any more.
            self.postMessage({id: request.id, type: 'failed', message: String(error)});
        }
    });
};
