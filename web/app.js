// The page: takes files from the two drop zones, hands them to the worker one job at a time and
// shows what the converter answered. It never reads the files' contents itself: the worker's
// module returns the messages, the databases and their foods, and the bytes to download.
'use strict';

const ROWS_PER_PAGE = 200;

// ---- The worker -------------------------------------------------------------------------------

let worker = null;
let nextId = 1;
const pending = new Map();  // id -> {resolve, reject, onProgress}

function startWorker() {
    worker = new Worker('worker.js');
    worker.onmessage = (event) => {
        const message = event.data;
        const job = pending.get(message.id);
        if (!job) {
            return;
        }
        if (message.type === 'progress') {
            job.onProgress(message.done, message.total);
        } else if (message.type === 'result') {
            pending.delete(message.id);
            job.resolve(message.result);
        } else {
            restartWorker(message.message);
        }
    };
    worker.onerror = (event) => {
        event.preventDefault();
        restartWorker(event.message || 'the worker failed');
    };
}

// A worker whose module broke is replaced; every job it still had fails with the reason.
function restartWorker(reason) {
    worker.terminate();
    const jobs = [...pending.values()];
    pending.clear();
    startWorker();
    for (const job of jobs) {
        job.reject(new Error(reason));
    }
}

function ask(request, onProgress = () => {}, transfer = []) {
    return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, {resolve, reject, onProgress});
        worker.postMessage(Object.assign({id}, request), transfer);
    });
}

startWorker();
const fieldsPromise = ask({op: 'fields'}).then((answer) => answer.fields);

// ---- Small helpers ----------------------------------------------------------------------------

function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (name === 'text') {
            node.textContent = value;
        } else if (name.startsWith('on')) {
            node.addEventListener(name.slice(2), value);
        } else {
            node.setAttribute(name, value);
        }
    }
    for (const child of children) {
        if (child !== null && child !== undefined) {
            node.append(child);
        }
    }
    return node;
}

function download(name, bytes, type) {
    const url = URL.createObjectURL(new Blob([bytes], {type}));
    const link = element('a', {href: url, download: name, hidden: ''});
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function plural(count, one, many) { return count + ' ' + (count === 1 ? one : many); }

// ---- Progress ---------------------------------------------------------------------------------

const statusBox = document.getElementById('status');
const statusText = document.getElementById('status-text');
const progress = document.getElementById('progress');
let busyJobs = 0;

function jobStarted(name) {
    busyJobs++;
    statusBox.dataset.state = 'busy';
    progress.hidden = false;
    progress.removeAttribute('value');
    statusText.textContent = 'Working on ' + name + '…';
}

function jobProgress(name, done, total) {
    progress.max = total;
    progress.value = done;
    const percent = total === 0 ? 100 : Math.floor((done * 100) / total);
    statusText.textContent = 'Reading ' + name + ': ' + percent + '%';
}

function jobEnded() {
    busyJobs--;
    if (busyJobs === 0) {
        statusBox.dataset.state = 'idle';
        progress.hidden = true;
        statusText.textContent = 'Ready for the next file.';
    }
}

// ---- Results ----------------------------------------------------------------------------------

const results = document.getElementById('results');

function messagesBlock(result) {
    const block = element('div', {class: 'messages-block'});
    block.append(element('h3', {text: 'Messages'}));
    block.append(element('pre', {class: 'messages', text: result.messages}));
    if (result.fatal) {
        block.append(
            element('p', {
                class: 'fatal',
                text: 'abnormal program termination — the converter stopped here, ' +
                    'as the command line does.',
            }),
        );
    }
    return block;
}

// A table of the foods of one database, filled a page of rows at a time by the worker.
function foodsTable(bytes, fileName) {
    const box = element('div', {class: 'foods-box'});
    const scroller = element('div', {class: 'scroll', tabindex: '0', role: 'region'});
    scroller.setAttribute('aria-label', 'Foods in ' + fileName);
    const table = element('table', {class: 'foods'});
    const body = element('tbody');
    const more = element('button', {type: 'button', class: 'more', hidden: ''});
    const note = element('p', {class: 'rows-note'});
    let loaded = 0;

    async function loadMore() {
        more.disabled = true;
        let answer;
        try {
            answer = await ask({op: 'records', bytes, first: loaded, count: ROWS_PER_PAGE});
        } catch (error) {
            note.textContent = 'The foods could not be read (' + error.message + ').';
            more.disabled = false;
            return;
        }
        if (answer.error) {
            note.textContent = answer.error;
            return;
        }
        for (const row of answer.rows) {
            const cells = [element('th', {scope: 'row', text: String(row.record)})];
            if (row.fields) {
                for (const field of row.fields) {
                    cells.push(element('td', {text: field}));
                }
            } else {
                cells.push(element(
                    'td', {colspan: '26', class: 'left-out', text: 'left out: ' + row.skipped}));
            }
            body.append(element('tr', {}, ...cells));
        }
        loaded += answer.rows.length;
        note.textContent =
            'Showing ' + loaded + ' of ' + plural(answer.total, 'record', 'records') + '.';
        more.hidden = loaded >= answer.total;
        more.disabled = false;
        more.textContent = 'Show ' + Math.min(ROWS_PER_PAGE, answer.total - loaded) + ' more';
    }

    fieldsPromise.then((fields) => {
        const head = element('tr', {}, element('th', {scope: 'col', text: '#'}));
        for (const field of fields) {
            head.append(element('th', {scope: 'col', text: field}));
        }
        table.append(element('thead', {}, head), body);
        scroller.append(table);
        box.append(note, scroller, more);
        more.addEventListener('click', loadMore);
        loadMore();
    });
    return box;
}

// A button that shows and hides a block made on first use.
function toggle(label, makeBlock, container) {
    let block = null;
    const button = element('button', {type: 'button', class: 'toggle', 'aria-expanded': 'false'});
    button.textContent = 'Show ' + label;
    button.addEventListener('click', () => {
        if (block === null) {
            block = makeBlock();
            container.append(block);
        }
        const open = button.getAttribute('aria-expanded') !== 'true';
        button.setAttribute('aria-expanded', String(open));
        block.hidden = !open;
        button.textContent = (open ? 'Hide ' : 'Show ') + label;
    });
    return button;
}

function showImport(card, result) {
    card.dataset.state = result.badLine ? 'rejected' : result.fatal ? 'fatal' : 'done';
    card.append(messagesBlock(result));
    if (result.badLine) {
        card.append(
            element(
                'div',
                {class: 'bad-line'},
                element('h3', {text: 'Line ' + result.badLine.number + ' was rejected'}),
                element('p', {class: 'reason', text: result.badLine.reason}),
                element('pre', {class: 'line-text', text: result.badLine.text}),
                ),
        );
    }
    const files = new Map(result.files.map((file) => [file.name, file.bytes]));
    if (result.databases.length === 0) {
        card.append(element(
            'p',
            {class: 'nothing', text: 'No database was written, so there is nothing to download.'}));
        return;
    }
    card.append(element('h3', {text: plural(result.databases.length, 'database', 'databases')}));
    const table = element('table', {class: 'databases'});
    table.append(
        element(
            'thead',
            {},
            element(
                'tr',
                {},
                element('th', {scope: 'col', text: 'File'}),
                element('th', {scope: 'col', text: 'Database name'}),
                element('th', {scope: 'col', text: 'Records'}),
                element('th', {scope: 'col', text: 'Warning'}),
                element('th', {scope: 'col', text: 'Foods and download'}),
                ),
            ),
    );
    const body = element('tbody');
    for (const database of result.databases) {
        const bytes = files.get(database.file);
        const warning = database.sharesNameWith && database.sharesNameWith.length > 0 ?
            'Same database name as ' + database.sharesNameWith.join(', ') +
                ': a handheld keeps only one of them.' :
            '';
        const foodsCell = element('td', {colspan: '5', class: 'foods-cell'});
        const foodsRow = element('tr', {class: 'foods-row'}, foodsCell);
        const actions = element(
            'td',
            {class: 'actions'},
            toggle('foods', () => foodsTable(bytes, database.file), foodsCell),
            element('button', {
                type: 'button',
                class: 'download',
                'data-file': database.file,
                text: 'Download',
                onclick: () => download(database.file, bytes, 'application/octet-stream'),
            }),
        );
        body.append(
            element(
                'tr',
                {class: 'database', 'data-file': database.file},
                element('td', {class: 'file', 'data-label': 'File', text: database.file}),
                element('td', {
                    class: 'name',
                    'data-label': 'Database name',
                    text: database.name || database.error || '',
                }),
                element('td', {
                    class: 'count',
                    'data-label': 'Records',
                    text: String(database.records ?? '')
                }),
                element('td', {class: 'warning', 'data-label': 'Warning', text: warning}),
                actions,
                ),
            foodsRow,
        );
    }
    table.append(body);
    card.append(element('div', {class: 'scroll'}, table));
    const zipButton = element('button', {
        type: 'button',
        class: 'download zip',
        text: 'Download all as .zip',
    });
    const zipName = card.dataset.input.replace(/\.[^.]*$/, '') + '-databases.zip';
    zipButton.addEventListener('click', async () => {
        zipButton.disabled = true;
        try {
            const copies =
                result.files.map((file) => ({name: file.name, bytes: file.bytes.slice()}));
            const answer =
                await ask({op: 'zip', files: copies}, () => {}, copies.map((c) => c.bytes.buffer));
            download(zipName, answer.bytes, 'application/zip');
        } catch (error) {
            card.append(element(
                'p', {class: 'fatal', text: 'The zip file could not be made: ' + error.message}));
        } finally {
            zipButton.disabled = false;
        }
    });
    card.append(element('p', {}, zipButton));
}

function headerList(database) {
    const list = element('dl', {class: 'header'});
    const rows = [
        ['Database name', database.name],
        ['Type', database.type],
        ['Creator', database.creator],
        ['Created', database.created.text],
        ['Modified', database.modified.text],
        ['Backed up', database.backedUp.text],
        ['Records', String(database.records)],
        ['Attributes', String(database.attributes)],
        ['Version', String(database.version)],
    ];
    for (const [term, value] of rows) {
        list.append(element('dt', {text: term}), element('dd', {text: value}));
    }
    return list;
}

function showExport(card, result) {
    card.append(messagesBlock(result));
    card.dataset.state = result.fatal ? 'fatal' : 'done';
    if (result.input && !result.input.error) {
        card.append(element('h3', {text: 'Header'}), headerList(result.input));
        const skipped =
            element('div', {class: 'skipped'}, element('h3', {text: 'Records left out'}));
        if (result.skipped.length === 0) {
            skipped.append(element('p', {text: 'None: every record is a food.'}));
        } else {
            const list = element('ul');
            for (const record of result.skipped) {
                list.append(
                    element('li', {text: 'Record ' + record.record + ': ' + record.reason}));
            }
            skipped.append(list);
        }
        card.append(skipped);
        const foodsBox = element('div');
        card.append(element(
            'p', {},
            toggle('foods', () => foodsTable(result.inputBytes, card.dataset.input), foodsBox)));
        card.append(foodsBox);
    }
    for (const file of result.files) {
        card.append(
            element(
                'p',
                {},
                element('button', {
                    type: 'button',
                    class: 'download',
                    'data-file': file.name,
                    text: 'Download ' + file.name,
                    onclick: () => download(file.name, file.bytes, 'text/csv'),
                }),
                ),
        );
    }
    if (result.files.length === 0) {
        card.append(element(
            'p',
            {class: 'nothing', text: 'No CSV file was written, so there is nothing to download.'}));
    }
}

// ---- Jobs -------------------------------------------------------------------------------------

async function runJob(op, file) {
    const card =
        element('article', {class: 'job ' + op, 'data-state': 'busy', 'data-input': file.name});
    card.append(element('h2', {text: (op === 'import' ? 'Import of ' : 'Export of ') + file.name}));
    results.prepend(card);
    jobStarted(file.name);
    try {
        const result = await ask({op, file}, (done, total) => jobProgress(file.name, done, total));
        if (result.readError) {
            card.dataset.state = 'unreadable';
            card.append(element('p', {
                class: 'fatal',
                text: 'The browser could not read this file (' + result.readError +
                    '), so nothing was converted. Pick it again.',
            }));
            return;
        }
        if (op === 'import') {
            showImport(card, result);
        } else {
            showExport(card, result);
        }
    } catch (error) {
        card.dataset.state = 'failed';
        card.append(
            element('p', {
                class: 'fatal',
                text: 'The converter stopped unexpectedly (' + error.message +
                    '). It has been restarted: try the next file.',
            }),
        );
    } finally {
        jobEnded();
    }
}

function takeFiles(op, files) {
    for (const file of files) {
        runJob(op, file);
    }
}

for (const [zoneId, inputId, op] of [
         ['import-zone', 'csv-input', 'import'],
         ['export-zone', 'pdb-input', 'export'],
]) {
    const zone = document.getElementById(zoneId);
    const input = document.getElementById(inputId);
    input.addEventListener('change', () => {
        takeFiles(op, [...input.files]);
        input.value = '';
    });
    zone.addEventListener('dragover', (event) => {
        event.preventDefault();
        zone.classList.add('over');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (event) => {
        event.preventDefault();
        zone.classList.remove('over');
        takeFiles(op, [...event.dataTransfer.files]);
    });
}

// A file dropped beside the zones must not replace the page.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());
