// The page's worker: holds the converter's WebAssembly module and runs every job on it, so that
// the page stays responsive however long a job takes.
//
// Requests (from the page): {id, op: "fields"}, {id, op: "import" | "export", file: File},
// {id, op: "records", bytes, first, count}, {id, op: "zip", files: [{name, bytes}]}.
// Answers: {id, type: "progress", done, total} while a job reads its input, then {id, type:
// "result", result} or {id, type: "failed", message} when the module itself broke (the page
// then starts a new worker). Nothing here reads the food list or the databases: the module does.
'use strict';

importScripts('nutrova.js', 'fflate.js');

const modulePromise = createNutrova();
let jobCount = 0;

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
            if (done - reported >= step || (done === total && reported !== total)) {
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

async function runJob(module, request) {
    const FS = module.FS;
    const job = ++jobCount;
    const inFolder = '/in' + job;
    const jobFolder = '/job' + job;
    const name = safeName(request.file.name, request.op === 'import' ? 'list.csv' : 'database.pdb');
    const inputPath = inFolder + '/' + name;
    let bytes;
    try {
        bytes = new Uint8Array(await request.file.arrayBuffer());
    } catch (error) {
        // The browser could not read the file (moved, removed or changed since it was picked):
        // the converter never saw it, and the module is as it was.
        return {readError: String(error), files: []};
    }
    FS.mkdir(inFolder);
    FS.writeFile(inputPath, bytes);
    watchReads(module, inputPath, bytes.length, (done, total) => {
        self.postMessage({id: request.id, type: 'progress', done, total});
    });
    try {
        const entry = request.op === 'import' ? 'nutrova_import' : 'nutrova_export';
        const result = JSON.parse(
            module.ccall(entry, 'string', ['string', 'string'], [inputPath, jobFolder]),
        );
        const outputs =
            request.op === 'import' ? result.databases.map((d) => d.file) : result.outputs;
        result.files = outputs.map((file) => ({
                                       name: file,
                                       bytes: FS.readFile(jobFolder + '/' + file),
                                   }));
        if (request.op === 'export') {
            result.inputBytes = bytes;
        }
        return result;
    } finally {
        removeFolder(module, jobFolder);
        removeFolder(module, inFolder);
    }
}

function readRecords(module, request) {
    const path = '/view.pdb';
    module.FS.writeFile(path, request.bytes);
    try {
        return JSON.parse(
            module.ccall(
                'nutrova_records',
                'string',
                ['string', 'number', 'number'],
                [path, request.first, request.count],
                ),
        );
    } finally {
        module.FS.unlink(path);
    }
}

function makeZip(request) {
    const entries = {};
    for (const file of request.files) {
        entries[file.name] = file.bytes;
    }
    return {bytes: fflate.zipSync(entries, {level: 6})};
}

// Jobs run one after the other, in the order they came.
let queue = Promise.resolve();

self.onmessage = (event) => {
    const request = event.data;
    queue = queue.then(async () => {
        try {
            const module = await modulePromise;
            let result;
            if (request.op === 'import' || request.op === 'export') {
                result = await runJob(module, request);
            } else if (request.op === 'records') {
                result = readRecords(module, request);
            } else if (request.op === 'fields') {
                result = {fields: JSON.parse(module.ccall('nutrova_fields', 'string', [], []))};
            } else if (request.op === 'zip') {
                result = makeZip(request);
            } else {
                throw new Error('unknown request ' + request.op);
            }
            const transfer = [];
            for (const file of result.files || []) {
                transfer.push(file.bytes.buffer);
            }
            if (result.bytes) {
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
