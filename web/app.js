// The page: takes files from the two drop zones, hands them to the worker one job at a time and
// shows what the converter answered. It never reads the files' contents itself: the worker's
// module returns the messages, the databases and their foods, and the bytes to download.
//
// What a result card holds: the files it offers for download, each as a Blob (the bytes the
// worker sent are dropped once the Blob is made), and the worker's views of the databases whose
// foods it shows. The page never sends bytes to the worker, only Blobs and Files (references),
// and a foods table asks the worker for its next rows alone. Removing a card closes its views
// and revokes its download links, so that nothing keeps its bytes.
'use strict';

const ROWS_PER_PAGE = 200;

// ---- The worker -------------------------------------------------------------------------------

let worker = null;
let workerGeneration = 0;  // counts the workers started: a view belongs to one of them
let nextId = 1;
const pending = new Map();  // id -> {resolve, reject, onProgress}

function startWorker() {
    worker = new Worker('worker.js');
    workerGeneration++;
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

// Saves blob as name. Its link lives a minute (long enough for any browser to start the
// download), or until card is removed.
function download(card, name, blob) {
    const url = URL.createObjectURL(blob);
    const link = element('a', {href: url, download: name, hidden: ''});
    document.body.append(link);
    link.click();
    link.remove();
    const holdings = holdingsOf(card);
    holdings.links.add(url);
    setTimeout(() => {
        URL.revokeObjectURL(url);
        holdings.links.delete(url);
    }, 60000);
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

// What each card holds in the worker and in the browser besides its nodes: the ids of its views
// (with the worker they belong to) and its download links.
const cardHoldings = new WeakMap();

function holdingsOf(card) {
    if (!cardHoldings.has(card)) {
        cardHoldings.set(card, {views: new Map(), links: new Set()});
    }
    return cardHoldings.get(card);
}

// Takes card off the page and frees what it holds: its views in the worker, its download links;
// its Blobs go with its nodes.
function removeCard(card) {
    const holdings = holdingsOf(card);
    const views = [...holdings.views.values()]
                      .filter((view) => view.generation === workerGeneration)
                      .map((view) => view.view);
    holdings.views.clear();
    if (views.length > 0) {
        ask({op: 'close', views}).catch(() => {});  // a broken worker took them with it
    }
    for (const url of holdings.links) {
        URL.revokeObjectURL(url);
    }
    holdings.links.clear();
    const next = card.nextElementSibling || card.previousElementSibling;
    card.remove();
    const focusTarget =
        next ? next.querySelector('button.remove') : document.getElementById('csv-input');
    if (focusTarget) {
        focusTarget.focus();
    }
}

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

// The columns of a foods table: the record number, the four texts, Calories and the nutrients.
// Their widths are fixed (style.css), so that every page of rows lines up with the headings.
function foodColumns() {
    const classes = ['number', 'group', 'category', 'serving', 'description'];
    const columns = element('colgroup');
    for (let i = 0; i < 27; ++i) {
        columns.append(element('col', {class: classes[i] || 'amount'}));
    }
    return columns;
}

// A table of the foods of one database, filled a page of rows at a time from a view the worker
// keeps of it. openView() resolves to what the worker's "open" answers ({view, total} or
// {error}); it is called once, and again only when the worker was restarted since.
//
// Each page of rows is a table of its own below one table of headings, all with the same fixed
// columns: a page added leaves the layout of those before it as it was, and a page out of
// sight is not laid out at all (content-visibility), so that showing the next rows costs the
// same however many are shown already.
function foodsTable(card, key, fileName, openView) {
    const box = element('div', {class: 'foods-box'});
    const scroller = element('div', {class: 'scroll', tabindex: '0', role: 'region'});
    scroller.setAttribute('aria-label', 'Foods in ' + fileName);
    const table = element('table', {class: 'foods head'});
    const more = element('button', {type: 'button', class: 'more', hidden: ''});
    const note = element('p', {class: 'rows-note'});
    const holdings = holdingsOf(card);
    let loaded = 0;

    // The view of this table in the current worker, opened when there is none.
    async function currentView() {
        const held = holdings.views.get(key);
        if (held && held.generation === workerGeneration) {
            return held;
        }
        const generation = workerGeneration;
        const opened = await openView();
        if (opened.error) {
            throw new Error(opened.error);
        }
        if (generation !== workerGeneration) {
            throw new Error('the converter was restarted meanwhile');
        }
        if (!card.isConnected) {
            // Removed while the view was opened: nothing may keep it.
            ask({op: 'close', views: [opened.view]}).catch(() => {});
            throw new Error('the result was removed');
        }
        const view = {view: opened.view, generation};
        holdings.views.set(key, view);
        return view;
    }

    async function loadMore() {
        more.disabled = true;
        let answer;
        try {
            const view = await currentView();
            answer = await ask({op: 'rows', view: view.view, first: loaded, count: ROWS_PER_PAGE});
        } catch (error) {
            note.textContent = 'The foods could not be read (' + error.message + ').';
            more.disabled = false;
            return;
        }
        if (answer.error) {
            note.textContent = answer.error;
            return;
        }
        const rows = element('tbody');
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
            rows.append(element('tr', {}, ...cells));
        }
        if (answer.rows.length > 0) {
            const rowsTable = element('table', {class: 'foods'}, foodColumns(), rows);
            rowsTable.setAttribute(
                'aria-label',
                'Foods ' + (loaded + 1) + ' to ' + (loaded + answer.rows.length) + ' of ' +
                    fileName);
            scroller.append(element('div', {class: 'rows-page'}, rowsTable));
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
        table.append(foodColumns(), element('thead', {}, head));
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

// A list of items shown LIST_PAGE at a time, with a button for the next ones.
const LIST_PAGE = 100;

function pagedList(tag, className, items, render, noun) {
    const list = element(tag, {class: className});
    const more = element('button', {type: 'button', class: 'more-items', hidden: ''});
    let shown = 0;
    function showNext() {
        const end = Math.min(items.length, shown + LIST_PAGE);
        for (; shown < end; ++shown) {
            list.append(render(items[shown]));
        }
        more.hidden = shown >= items.length;
        const next = Math.min(LIST_PAGE, items.length - shown);
        more.textContent = 'Show ' + next + ' more ' + (next === 1 ? noun : noun + 's');
    }
    more.addEventListener('click', showNext);
    showNext();
    return [list, more];
}

// A line of the list as the converter read it, its bad field marked: text holds the text before
// the field, the field and the text after it.
function markedLine(text) {
    return element(
        'pre', {class: 'line-text'}, text[0], element('mark', {class: 'bad-field', text: text[1]}),
        text[2]);
}

// Every bad line the list holds: the import stopped at the first, and the check found them all.
function badLinesBlock(badLines) {
    const count = plural(badLines.length, 'bad line', 'bad lines');
    const block = element(
        'div', {class: 'bad-lines'}, element('h3', {text: count + ': nothing was written'}),
        element('p', {
            class: 'hint',
            text: 'Each with its number, the field it was found in (marked in the line) and ' +
                'its cause. Mend them all, then drop the list again.',
        }));
    const [list, more] = pagedList(
        'ol', 'bad-line-list', badLines,
        (bad) => element(
            'li', {class: 'bad-line', 'data-line': String(bad.number)}, element('p', {
                class: 'where',
                text: 'Line ' + bad.number + (bad.field ? ', ' + bad.field : ', the whole line'),
            }),
            element('p', {class: 'reason', text: bad.reason}), markedLine(bad.text)),
        'bad line');
    block.append(list, more);
    return block;
}

// The import's warnings and notices, each with the line it is about.
function warningsBlock(warnings) {
    const block = element(
        'div', {class: 'warnings'},
        element('h3', {text: plural(warnings.length, 'warning', 'warnings')}));
    const [list, more] = pagedList(
        'ul', 'warning-list', warnings,
        (warning) => element(
            'li', {class: 'warning-line', 'data-line': String(warning.number)},
            element('p', {class: 'message', text: warning.message}),
            warning.text === null ? null :
                                    element('pre', {class: 'line-text', text: warning.text})),
        'warning');
    block.append(list, more);
    return block;
}

function showImport(card, result) {
    card.dataset.state = result.badLines.length > 0 ? 'rejected' : result.fatal ? 'fatal' : 'done';
    card.append(messagesBlock(result));
    if (result.badLines.length > 0) {
        card.append(badLinesBlock(result.badLines));
    }
    if (result.warnings.length > 0) {
        card.append(warningsBlock(result.warnings));
    }
    // Blobs instead of the bytes the worker sent, which nothing keeps.
    const files = new Map(result.files.map(
        (file) => [file.name, new Blob([file.bytes], {type: 'application/octet-stream'})]));
    delete result.files;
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
        const blob = files.get(database.file);
        const warning = database.sharesNameWith && database.sharesNameWith.length > 0 ?
            'Same database name as ' + database.sharesNameWith.join(', ') +
                ': a handheld keeps only one of them.' :
            '';
        const foodsCell = element('td', {colspan: '5', class: 'foods-cell'});
        const foodsRow = element('tr', {class: 'foods-row'}, foodsCell);
        const actions = element(
            'td',
            {class: 'actions'},
            toggle(
                'foods',
                () => foodsTable(
                    card, database.file, database.file, () => ask({op: 'open', file: blob})),
                foodsCell),
            element('button', {
                type: 'button',
                class: 'download',
                'data-file': database.file,
                text: 'Download',
                onclick: () => download(card, database.file, blob),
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
            const answer = await ask({
                op: 'zip',
                files: [...files].map(([name, file]) => ({name, file})),
            });
            download(card, zipName, new Blob([answer.bytes], {type: 'application/zip'}));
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

function showExport(card, result, file) {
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
        // The worker keeps the database it exported parsed; should that worker break, the view
        // is opened again from the picked file, which the browser reads from the disk.
        if (result.view) {
            holdingsOf(card).views.set(
                'input', {view: result.view.view, generation: workerGeneration});
        }
        const foodsBox = element('div');
        card.append(element(
            'p', {},
            toggle(
                'foods',
                () => foodsTable(card, 'input', card.dataset.input, () => ask({op: 'open', file})),
                foodsBox)));
        card.append(foodsBox);
    }
    const files = result.files.map((output) => ({
                                       name: output.name,
                                       blob: new Blob([output.bytes], {type: 'text/csv'}),
                                   }));
    delete result.files;
    for (const output of files) {
        card.append(
            element(
                'p',
                {},
                element('button', {
                    type: 'button',
                    class: 'download',
                    'data-file': output.name,
                    text: 'Download ' + output.name,
                    onclick: () => download(card, output.name, output.blob),
                }),
                ),
        );
    }
    if (files.length === 0) {
        card.append(element(
            'p',
            {class: 'nothing', text: 'No CSV file was written, so there is nothing to download.'}));
    }
}

// ---- Jobs -------------------------------------------------------------------------------------

// The CSV form chosen for the files picked from now on: "sheet" or "handheld".
function chosenForm() { return document.querySelector('input[name="csv-form"]:checked').value; }

const FORM_NAMES = {
    sheet: 'spreadsheet CSV',
    handheld: 'handheld CSV'
};

async function runJob(op, file) {
    const form = chosenForm();
    const card = element(
        'article',
        {class: 'job ' + op, 'data-state': 'busy', 'data-input': file.name, 'data-form': form});
    card.append(element(
        'div', {class: 'card-head'},
        element(
            'h2', {}, (op === 'import' ? 'Import of ' : 'Export of ') + file.name + ' ',
            element('span', {class: 'form-tag', text: FORM_NAMES[form]})),
        element('button', {
            type: 'button',
            class: 'remove',
            'aria-label': 'Remove the result of ' + file.name,
            text: 'Remove',
            onclick: () => removeCard(card),
        })));
    results.prepend(card);
    jobStarted(file.name);
    try {
        const result =
            await ask({op, file, form}, (done, total) => jobProgress(file.name, done, total));
        if (result.error) {
            card.dataset.state = 'failed';
            card.append(element('p', {class: 'fatal', text: result.error}));
            return;
        }
        if (result.readError) {
            card.dataset.state = 'unreadable';
            card.append(element('p', {
                class: 'fatal',
                text: 'The browser could not read this file (' + result.readError +
                    '), so nothing was converted. Pick it again.',
            }));
            return;
        }
        if (!card.isConnected) {
            // Removed while the job ran: what it answered is dropped, its view closed.
            if (result.view) {
                ask({op: 'close', views: [result.view.view]}).catch(() => {});
            }
            return;
        }
        if (op === 'import') {
            showImport(card, result);
        } else {
            showExport(card, result, file);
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
