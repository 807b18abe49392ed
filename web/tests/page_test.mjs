// The built page in a headless browser, compared with the command-line converter.
//
//   node page_test.mjs --page DIR --converter EXE --examples DIR --modules NODE_MODULES
//                      --browser chromium|firefox --executable EXE --output DIR
//
// Serves the page on 127.0.0.1, drives the installed browser with puppeteer-core (Chromium
// through the DevTools protocol, Firefox through WebDriver BiDi; nothing downloads a browser),
// uploads files the way a user picks them (and, in Chromium, drops them) and takes every
// download the way the browser saves it. Screenshots of each state land in the output folder,
// named after the browser.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {parseArgs} from 'node:util';

import {serveFolder} from '../serve.mjs';

const {copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync} = fs;

const {values: args} = parseArgs({
    options: {
        page: {type: 'string'},
        converter: {type: 'string'},
        examples: {type: 'string'},
        modules: {type: 'string'},
        browser: {type: 'string'},
        executable: {type: 'string'},
        output: {type: 'string'},
    },
});
assert.ok(args.browser === 'chromium' || args.browser === 'firefox', '--browser chromium|firefox');
const chromium = args.browser === 'chromium';
for (const name of ['page', 'converter', 'examples', 'modules', 'executable', 'output']) {
    assert.ok(args[name], `--${name} is required`);
    args[name] = path.resolve(args[name]);
}
const require = createRequire(path.resolve(args.modules, '..', 'index.js'));
const puppeteer = require('puppeteer-core');
const {unzipSync} = require('fflate');

// Header bytes 36 to 47: creation, modification and backup dates, set from the clock.
const DATES = [36, 48];
const WAIT = {
    timeout: 120000
};

let work;
let server;
let origin;
let browser;
let page;
let downloads;  // Chromium: the DevTools session that reports downloads
let downloadFolder;
const consoleErrors = [];
const offsiteRequests = [];

// ---- The command line ---------------------------------------------------------------------------

// Bytes as the page shows the converter's texts: UTF-8 when they are, else Windows-1252.
function shown(bytes) {
    try {
        return new TextDecoder('utf-8', {fatal: true}).decode(bytes);
    } catch {
        return new TextDecoder('windows-1252').decode(bytes);
    }
}

// Runs the converter in folder with args; returns {stdout (as the page shows it), status}.
function converter(folder, ...converterArgs) {
    const run = spawnSync(args.converter, converterArgs, {cwd: folder});
    return {stdout: shown(run.stdout), status: run.status};
}

// A new folder holding a copy of file (or the bytes given) under name.
function folderWith(name, source) {
    const folder = mkdtempSync(path.join(work, 'cli-'));
    if (typeof source === 'string') {
        copyFileSync(source, path.join(folder, name));
    } else {
        writeFileSync(path.join(folder, name), source);
    }
    return folder;
}

function filesOf(folder, extension) {
    return readdirSync(folder).filter((name) => name.endsWith(extension)).sort();
}

function masked(bytes) {
    const copy = Buffer.from(bytes);
    copy.fill(0, DATES[0], DATES[1]);
    return copy;
}

// The 26 fields of a CSV line as the converter writes it: each text between one quote character.
function csvFields(line) {
    const fields = [];
    let pos = 0;
    while (fields.length < 26) {
        const quote = line[pos];
        if (quote === '"' || quote === '\'' || quote === '~') {
            const end = line.indexOf(quote, pos + 1);
            fields.push(line.slice(pos + 1, end));
            pos = end + 2;
        } else {
            const end = line.indexOf(',', pos);
            fields.push(line.slice(pos, end < 0 ? undefined : end));
            pos = end < 0 ? line.length : end + 1;
        }
    }
    return fields;
}

// ---- The page -----------------------------------------------------------------------------------

// Runs action (which makes the page offer one file) and resolves to {name, bytes} of the file
// the browser saved.
async function downloadOf(action) {
    return chromium ? chromiumDownloadOf(action) : firefoxDownloadOf(action);
}

// Firefox saves into the download folder under the suggested name, writing a ".part" file
// beside it until done; the folder is emptied after each download so that names never clash.
async function firefoxDownloadOf(action) {
    await action();
    const deadline = Date.now() + WAIT.timeout;
    for (;;) {
        const names = readdirSync(downloadFolder);
        const done = names.filter((name) => !name.endsWith('.part'));
        if (done.length === 1 && !names.some((name) => name.endsWith('.part'))) {
            const file = path.join(downloadFolder, done[0]);
            const saved = {name: done[0], bytes: readFileSync(file)};
            rmSync(file);
            return saved;
        }
        assert.ok(Date.now() < deadline, 'no download arrived');
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

async function chromiumDownloadOf(action) {
    const started = new Promise((resolve) => {
        downloads.once('Browser.downloadWillBegin', (event) => resolve(event));
    });
    await action();
    const begun = await started;
    await new Promise((resolve, reject) => {
        const listener = (event) => {
            if (event.guid !== begun.guid) {
                return;
            }
            if (event.state === 'completed') {
                downloads.off('Browser.downloadProgress', listener);
                resolve();
            } else if (event.state === 'canceled') {
                downloads.off('Browser.downloadProgress', listener);
                reject(new Error('download canceled'));
            }
        };
        downloads.on('Browser.downloadProgress', listener);
    });
    return {
        name: begun.suggestedFilename,
        bytes: readFileSync(path.join(downloadFolder, begun.guid)),
    };
}

// Picks files in the file input id, as a user does, and waits for the newest result card to be
// finished; resolves to that card's handle.
async function upload(inputId, ...files) {
    const before = await page.$$eval('#results > article', (cards) => cards.length);
    const input = await page.$('#' + inputId);
    await input.uploadFile(...files);
    await page.waitForFunction(
        (count, wanted) => {
            const cards = document.querySelectorAll('#results > article');
            return cards.length >= count + wanted &&
                [...cards].slice(0, wanted).every((card) => card.dataset.state !== 'busy');
        },
        WAIT,
        before,
        files.length,
    );
    return page.$('#results > article');
}

// Drags files from outside the browser onto the drop zone id, as a user does with a file
// manager, and waits for the newest result card to be finished; resolves to that card.
async function drop(zoneId, ...files) {
    const before = await page.$$eval('#results > article', (cards) => cards.length);
    const zone = await page.$('#' + zoneId);
    await zone.evaluate((node) => node.scrollIntoView());
    const box = await zone.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    const data = {items: [], files, dragOperationsMask: 1};
    const input = await page.createCDPSession();
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
        await input.send('Input.dispatchDragEvent', {type, x, y, data});
    }
    await input.detach();
    await page.waitForFunction(
        (count) => {
            const cards = document.querySelectorAll('#results > article');
            return cards.length > count && cards[0].dataset.state !== 'busy';
        },
        WAIT,
        before,
    );
    return page.$('#results > article');
}

// Chooses the CSV form for the files picked from now on, with the page's switch.
async function chooseForm(form) {
    await page.click('#form-' + form);
    assert.equal(await page.$eval('input[name="csv-form"]:checked', (input) => input.value), form);
}

async function cardFor(inputName) {
    return page.$(`#results > article[data-input="${inputName}"]`);
}

const textOf = (handle, selector) => handle.$eval(selector, (node) => node.textContent);

// The page from its top to the end of the newest result, as the user sees it after a job.
async function screenshot(name) {
    name = args.browser + '-' + name;
    const bottom = await page.evaluate(() => {
        const newest = document.querySelector('#results > article');
        return Math.ceil(
                   (newest || document.body).getBoundingClientRect().bottom + window.scrollY) +
            16;
    });
    const width = page.viewport().width;
    await page.screenshot({
        path: path.join(args.output, name),
        clip: {x: 0, y: 0, width, height: bottom},
        captureBeyondViewport: true
    });
}

async function openFoods(card, file) {
    // Through the page itself: a handle kept on a node would keep its card alive.
    await card.$eval(`tr.database[data-file="${file}"] button.toggle`, (button) => button.click());
    await page.waitForFunction(
        (f) => {
            const r = document.querySelector(`tr.database[data-file="${f}"]`);
            return r && r.nextElementSibling.querySelectorAll('table.foods tbody tr').length > 0;
        },
        WAIT,
        file,
    );
}

async function foodRows(scope) {
    // One call that returns the texts: a call given every row as an argument would take too
    // many arguments for a long table.
    return scope.evaluate(
        (node) => [...node.querySelectorAll('table.foods tbody tr')].map(
            (row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent)));
}

async function launchChromium() {
    const chromiumArgs = [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
    ];
    if (process.getuid && process.getuid() === 0) {
        chromiumArgs.push('--no-sandbox');
    }
    const launched = await puppeteer.launch({
        browser: 'chrome',
        executablePath: args.executable,
        headless: true,
        userDataDir: path.join(work, 'profile'),
        args: chromiumArgs,
    });
    downloads = await launched.target().createCDPSession();
    await downloads.send('Browser.setDownloadBehavior', {
        behavior: 'allowAndName',
        downloadPath: downloadFolder,
        eventsEnabled: true,
    });
    return launched;
}

async function launchFirefox() {
    return puppeteer.launch({
        browser: 'firefox',
        executablePath: args.executable,
        headless: true,
        userDataDir: path.join(work, 'profile'),
        extraPrefsFirefox: {
            'browser.download.dir': downloadFolder,
            'browser.download.folderList': 2,
            'browser.download.useDownloadDir': true,
            'browser.download.always_ask_before_handling_new_types': false,
            'browser.helperApps.neverAsk.saveToDisk':
                'application/octet-stream,application/zip,text/csv',
            'browser.download.alwaysOpenPanel': false,
            // Nothing but the page's own server: no update, telemetry or safe-browsing requests.
            'network.captive-portal-service.enabled': false,
            'network.connectivity-service.enabled': false,
            'browser.safebrowsing.malware.enabled': false,
            'browser.safebrowsing.phishing.enabled': false,
            'browser.safebrowsing.downloads.enabled': false,
            'app.update.enabled': false,
            'datareporting.policy.dataSubmissionEnabled': false,
            'toolkit.telemetry.enabled': false,
        },
    });
}

before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'nutrova-web-'));
    mkdirSync(args.output, {recursive: true});
    downloadFolder = path.join(work, 'downloads');
    mkdirSync(downloadFolder);
    server = await serveFolder(args.page, 0);
    origin = `http://127.0.0.1:${server.address().port}`;
    browser = await (chromium ? launchChromium() : launchFirefox());
    page = await browser.newPage();
    await page.setViewport({width: 1280, height: 900});
    page.on('console', (message) => {
        if (message.type() === 'error') {
            consoleErrors.push(message.text());
        }
    });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    page.on('request', (request) => {
        const url = request.url();
        if (!url.startsWith(origin + '/') && !url.startsWith('blob:') && !url.startsWith('data:')) {
            offsiteRequests.push(url);
        }
    });
    await page.goto(origin + '/', {waitUntil: 'load'});
});

after(async () => {
    await browser?.close();
    server?.close();
    if (work) {
        rmSync(work, {recursive: true, force: true});
    }
});

// ---- The cases ----------------------------------------------------------------------------------

const example = path.join(args.examples, 'foods.csv');
let exampleFolder;  // the command line's import of the example, kept for the export cases

test(
    'the example list shows the command line\'s messages and downloads its databases byte for byte',
    async () => {
        exampleFolder = folderWith('foods.csv', example);
        const cli = converter(exampleFolder, '-i', 'foods.csv');
        const wanted = filesOf(exampleFolder, '.pdb');
        assert.ok(wanted.length > 1);

        await chooseForm('handheld');  // the example is in the handheld's form
        const card = await upload('csv-input', example);
        assert.equal(await card.evaluate((c) => c.dataset.form), 'handheld');
        assert.equal(await card.evaluate((c) => c.dataset.state), 'done');
        assert.equal(await textOf(card, 'pre.messages'), cli.stdout);
        const files =
            await card.$$eval('tr.database', (rows) => rows.map((row) => row.dataset.file));
        assert.deepEqual(files, wanted);

        for (const file of wanted) {
            const saved = await downloadOf(async () => {
                await (await card.$(`button.download[data-file="${file}"]`)).click();
            });
            assert.equal(saved.name, file);
            assert.deepEqual(
                masked(saved.bytes), masked(readFileSync(path.join(exampleFolder, file))), file);
        }

        const zip = await downloadOf(async () => (await card.$('button.zip')).click());
        assert.equal(zip.name, 'foods-databases.zip');
        const entries = unzipSync(new Uint8Array(zip.bytes));
        assert.deepEqual(Object.keys(entries).sort(), wanted);
        for (const file of wanted) {
            assert.deepEqual(
                masked(entries[file]), masked(readFileSync(path.join(exampleFolder, file))), file);
        }

        // The foods of one database are the fields of the command line's export of it.
        converter(exampleFolder, '-e', 'Nutrova_Fruit.pdb');
        const lines = readFileSync(path.join(exampleFolder, 'Nutrova_Fruit.csv'), 'latin1')
                          .split('\n')
                          .filter((line) => line !== '');
        await openFoods(card, 'Nutrova_Fruit.pdb');
        const foodsRow = await card.$('tr.database[data-file="Nutrova_Fruit.pdb"] + tr');
        assert.deepEqual(await foodRows(foodsRow), lines.map(csvFields));
        const headings = await foodsRow.$$eval(
            'table.foods thead th', (cells) => cells.map((cell) => cell.textContent));
        assert.equal(headings.length, 27);
        assert.deepEqual(
            headings.slice(0, 6), ['#', 'Group', 'Category', 'Serving', 'Description', 'Calories']);
        assert.equal(headings[26], 'Zinc (mg)');
        await screenshot('import-example.png');
    });

test(
    'two databases whose names are cut to the same 31 characters are marked as sharing it',
    async () => {
        const food = readFileSync(example, 'latin1').split('\n')[0].replace(/^[^,]*,/, '');
        const groups = ['Vegetables, leafy and dark A', 'Vegetables, leafy and dark B', 'Fruit'];
        const list = Buffer.from(groups.map((group) => `"${group}",${food}\n`).join(''), 'latin1');
        const folder = folderWith('clash.csv', list);
        const cli = converter(folder, '-i', 'clash.csv');
        const wanted = filesOf(folder, '.pdb');
        assert.equal(wanted.length, 3);
        writeFileSync(path.join(work, 'clash.csv'), list);

        await chooseForm('handheld');
        const card = await upload('csv-input', path.join(work, 'clash.csv'));
        assert.equal(await textOf(card, 'pre.messages'), cli.stdout);
        const rows = await card.$$eval(
            'tr.database', (trs) => trs.map((tr) => ({
                                                file: tr.dataset.file,
                                                name: tr.querySelector('td.name').textContent,
                                                warning: tr.querySelector('td.warning').textContent,
                                            })));
        const shared = 'Nutrova_Vegetables, leafy and d';
        assert.deepEqual(rows, [
            {file: 'Nutrova_Fruit.pdb', name: 'Nutrova_Fruit', warning: ''},
            {
                file: wanted[1],
                name: shared,
                warning: `Same database name as ${wanted[2]}: a handheld keeps only one of them.`,
            },
            {
                file: wanted[2],
                name: shared,
                warning: `Same database name as ${wanted[1]}: a handheld keeps only one of them.`,
            },
        ]);
        await screenshot('import-shared-name.png');
    });

// The bad lines a card lists: number, where, cause, the line's text and its marked field.
async function badLinesOf(card) {
    return card.$$eval(
        'li.bad-line', (items) => items.map((item) => ({
                                                line: Number(item.dataset.line),
                                                where: item.querySelector('.where').textContent,
                                                reason: item.querySelector('.reason').textContent,
                                                text: item.querySelector('pre').textContent,
                                                marked: item.querySelector('mark').textContent,
                                            })));
}

// The bad lines of "-t": [{line, reason}] from its "Error on line N: reason" messages.
function checkedBadLines(stdout) {
    return [...stdout.matchAll(/^Error on line (\d+): (.*)$/gm)].map(
        (match) => ({line: Number(match[1]), reason: match[2]}));
}

test(
    'a sheet with bad lines, dropped on the page, lists every one with its number, field, cause ' +
        'and text, the field marked, and nothing is offered',
    async () => {
        const apple = 'Fruit,Fresh,1 medium,"Apple, raw, with skin",95,11,25.1,4.4';
        const cases = [
            // [line, field's label or null, marked text]
            ['Fruit,Fresh,1 cup,"Grapes, red",62,lots,16', 'Calcium (mg)', 'lots'],
            ['Fruit,Fresh', null, 'Fruit,Fresh'],
            ['Fruit,Fresh,1,"Pear ""Bosc""",-5', 'Calories', '-5'],
            ['Fruit,Dried,1/4 cup,Raisins,123,21,"10,19"', 'Carbs, Total (g)', '"10,19"'],
        ];
        const lines = [apple, cases[0][0], apple, cases[1][0], cases[2][0], cases[3][0], apple];
        const list = Buffer.from(lines.join('\r\n') + '\r\n', 'utf8');
        const folder = folderWith('bad list.csv', list);
        const cli = converter(folder, '-c', 'sheet', '-i', 'bad list.csv');
        assert.equal(cli.status, 1);
        assert.deepEqual(filesOf(folder, '.pdb'), []);
        const checked =
            checkedBadLines(converter(folder, '-c', 'sheet', '-t', 'bad list.csv').stdout);
        assert.deepEqual(checked.map((bad) => bad.line), [2, 4, 5, 6]);
        writeFileSync(path.join(work, 'bad list.csv'), list);

        // Only Chromium lets a test drag files from outside onto the page.
        await chooseForm('sheet');
        const card = chromium ? await drop('import-zone', path.join(work, 'bad list.csv')) :
                                await upload('csv-input', path.join(work, 'bad list.csv'));
        assert.equal(await card.evaluate((c) => c.dataset.input), 'bad list.csv');
        assert.equal(await card.evaluate((c) => c.dataset.form), 'sheet');
        assert.equal(await card.evaluate((c) => c.dataset.state), 'rejected');
        assert.equal(await textOf(card, 'pre.messages'), cli.stdout);
        assert.equal(await textOf(card, '.bad-lines h3'), '4 bad lines: nothing was written');
        assert.deepEqual(
            await badLinesOf(card),
            cases.map(([text, field, marked], i) => ({
                          line: checked[i].line,
                          where: `Line ${checked[i].line}, ` + (field || 'the whole line'),
                          reason: checked[i].reason,
                          text,
                          marked,
                      })));
        assert.equal((await card.$$('button.download')).length, 0);
        assert.equal((await card.$$('tr.database')).length, 0);
        await screenshot('import-bad-lines.png');
    });

test('a list of 250 bad lines shows them 100 at a time, each as -t finds it', async () => {
    const lines = [];
    for (let i = 1; i <= 250; ++i) {
        lines.push(`Fruit,Fresh,${i} cup,Pear,5,x`);
    }
    const list = Buffer.from(lines.join('\n') + '\n', 'utf8');
    const folder = folderWith('many.csv', list);
    const checked = checkedBadLines(converter(folder, '-c', 'sheet', '-t', 'many.csv').stdout);
    assert.equal(checked.length, 250);
    writeFileSync(path.join(work, 'many.csv'), list);

    await chooseForm('sheet');
    const card = await upload('csv-input', path.join(work, 'many.csv'));
    assert.equal(await textOf(card, '.bad-lines h3'), '250 bad lines: nothing was written');
    const shownLines = async () => (await badLinesOf(card)).map((bad) => bad.line);
    assert.deepEqual(await shownLines(), checked.slice(0, 100).map((bad) => bad.line));
    for (const [label, count] of [
             ['Show 100 more bad lines', 200], ['Show 50 more bad lines', 250]]) {
        assert.equal(await textOf(card, 'button.more-items'), label);
        await card.$eval('button.more-items', (button) => button.click());
        assert.equal((await shownLines()).length, count);
    }
    assert.equal(await card.$eval('button.more-items', (button) => button.hidden), true);
    assert.deepEqual(
        await badLinesOf(card), checked.map((bad) => ({
                                                line: bad.line,
                                                where: `Line ${bad.line}, Calcium (mg)`,
                                                reason: bad.reason,
                                                text: lines[bad.line - 1],
                                                marked: 'x',
                                            })));
    await card.dispose();
});

test(
    'a sheet\'s warnings are shown with their lines, and its databases are the command line\'s',
    async () => {
        const lines = [
            'Group,Category,Serving,Description,Calories,Calcium (mg)',
            'Soup,Hot,1 bowl,Phở bò,350,80',
            'Dessert,Baked,1 ramekin,"Crème brûlée, ""classic""",' +
                '330,"10,191",12.5%',
            'Dessert,Baked,1 slice,' +
                'Layered cake '.repeat(18) + ',420',
        ];
        const list = Buffer.from(lines.join('\n') + '\n', 'utf8');
        const folder = folderWith('warnings.csv', list);
        const cli = converter(folder, '-c', 'sheet', '-i', 'warnings.csv');
        assert.equal(cli.status, 0);
        const wanted = filesOf(folder, '.pdb');
        assert.deepEqual(wanted, ['Nutrova_Dessert.pdb', 'Nutrova_Soup.pdb']);
        const warnings = cli.stdout.split('\n').filter(
            (line) => line.startsWith('Warning') || line.startsWith('Skipping'));
        assert.equal(warnings.length, 3);
        writeFileSync(path.join(work, 'warnings.csv'), list);

        await chooseForm('sheet');
        const card = await upload('csv-input', path.join(work, 'warnings.csv'));
        assert.equal(await card.evaluate((c) => c.dataset.state), 'done');
        assert.equal(await textOf(card, 'pre.messages'), cli.stdout);
        const shownWarnings = await card.$$eval(
            'li.warning-line',
            (items) => items.map((item) => ({
                                     line: Number(item.dataset.line),
                                     message: item.querySelector('.message').textContent,
                                     text: item.querySelector('pre').textContent,
                                 })));
        assert.deepEqual(shownWarnings, [
            {line: 1, message: warnings[0], text: lines[0]},
            {line: 2, message: warnings[1], text: lines[1]},
            {line: 4, message: warnings[2], text: lines[3]},
        ]);
        assert.match(warnings[1], /^Warning on line 2: Description holds U\+1EDF/);
        assert.match(warnings[2], /^Warning on line 4: Description cut to 200 characters$/);
        for (const file of wanted) {
            const saved = await downloadOf(async () => {
                await (await card.$(`button.download[data-file="${file}"]`)).click();
            });
            assert.deepEqual(
                masked(saved.bytes), masked(readFileSync(path.join(folder, file))), file);
        }
        // The foods are those the command line's export gives back, in the handheld's letters.
        converter(folder, '-e', 'Nutrova_Dessert.pdb');
        const exported = readFileSync(path.join(folder, 'Nutrova_Dessert.csv'), 'latin1')
                             .split('\n')
                             .filter((line) => line !== '')
                             .map(csvFields);
        await openFoods(card, 'Nutrova_Dessert.pdb');
        const foodsRow = await card.$('tr.database[data-file="Nutrova_Dessert.pdb"] + tr');
        const rows = await foodRows(foodsRow);
        assert.deepEqual(rows, exported);
        assert.deepEqual(rows[0].slice(3, 6), ['Crème brûlée, "classic"', '330', '10191']);
        await foodsRow.dispose();
        await screenshot('import-warnings.png');
    });

test(
    'the page starts in the sheet form, and its switch to handheld applies to the files picked ' +
        'after it',
    async () => {
        await page.goto(origin + '/', {waitUntil: 'load'});
        assert.equal(
            await page.$eval('input[name="csv-form"]:checked', (input) => input.value), 'sheet');
        const listPath = path.join(work, 'warnings.csv');
        const sheetCard = await upload('csv-input', listPath);
        assert.equal(await sheetCard.evaluate((c) => c.dataset.form), 'sheet');
        assert.equal(await sheetCard.evaluate((c) => c.dataset.state), 'done');
        await sheetCard.dispose();

        await chooseForm('handheld');
        const folder = folderWith('warnings.csv', listPath);
        const cli = converter(folder, '-i', 'warnings.csv');
        const handheldCard = await upload('csv-input', listPath);
        assert.equal(await handheldCard.evaluate((c) => c.dataset.form), 'handheld');
        assert.equal(await textOf(handheldCard, 'pre.messages'), cli.stdout);
        // The handheld form takes the title row for a food.
        assert.equal(await handheldCard.evaluate((c) => c.dataset.state), 'rejected');
        assert.equal((await badLinesOf(handheldCard))[0].line, 1);
        assert.equal(
            await page.$$eval('#results > article', (cards) => cards.map((c) => c.dataset.form))
                .then((forms) => forms.join(' ')),
            'handheld sheet');
        await handheldCard.dispose();
        await screenshot('form-switch.png');
    });

test(
    'an exported database shows its header and skipped records, and its CSV equals the ' +
        'command line\'s',
    async () => {
        assert.ok(exampleFolder, 'needs the example import');
        const pristine = readFileSync(path.join(exampleFolder, 'Nutrova_Fruit.pdb'));
        // A copy whose second record's Group offset points far outside the record.
        const broken = Buffer.from(pristine);
        broken.fill(0, 0, 32);
        broken.write('Broken_Fruit', 0, 'latin1');
        const secondRecord = broken.readUInt32BE(78 + 8);
        broken.writeUInt16BE(0xffff, secondRecord);
        writeFileSync(path.join(work, 'Broken_Fruit.pdb'), broken);
        copyFileSync(
            path.join(exampleFolder, 'Nutrova_Fruit.pdb'), path.join(work, 'Nutrova_Fruit.pdb'));

        await chooseForm('sheet');
        await upload(
            'pdb-input', path.join(work, 'Nutrova_Fruit.pdb'), path.join(work, 'Broken_Fruit.pdb'));
        for (const [name, bytes, skipped] of [
                 ['Nutrova_Fruit.pdb', pristine, []],
                 ['Broken_Fruit.pdb', broken, ['Record 2: not a valid food record']],
        ]) {
            const folder = folderWith(name, bytes);
            const cli = converter(folder, '-c', 'sheet', '-e', name);
            const csvName = name.replace(/\.pdb$/, '.csv');
            const card = await cardFor(name);
            assert.equal(await card.evaluate((c) => c.dataset.state), 'done', name);
            assert.equal(await textOf(card, 'pre.messages'), cli.stdout, name);
            const header =
                await card.$$eval('dl.header dd', (cells) => cells.map((c) => c.textContent));
            assert.deepEqual(
                header.slice(0, 3), [name.replace(/\.pdb$/, ''), 'xprt', 'NuVo'], name);
            assert.equal(header[6], '4', name);
            assert.match(header[3], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
            assert.deepEqual(
                await card.$$eval('.skipped li', (items) => items.map((i) => i.textContent)),
                skipped, name);
            const saved = await downloadOf(async () => (await card.$('button.download')).click());
            assert.equal(saved.name, csvName);
            assert.deepEqual(saved.bytes, readFileSync(path.join(folder, csvName)), name);
        }
        const brokenCard = await cardFor('Broken_Fruit.pdb');
        await (await brokenCard.$('button.toggle')).click();
        await page.waitForFunction(
            () =>
                document
                    .querySelectorAll('article[data-input="Broken_Fruit.pdb"] table.foods tbody tr')
                    .length === 4,
            WAIT);
        assert.equal(await textOf(brokenCard, 'td.left-out'), 'left out: not a valid food record');
        await screenshot('export-databases.png');
    });

test(
    'a file that is not a database gets the command line\'s message and the page goes on',
    async () => {
        const notes = Buffer.from('Shopping: apples, bread\n', 'latin1');
        const folder = folderWith('notes.pdb', notes);
        const cli = converter(folder, '-e', 'notes.pdb');
        assert.equal(cli.status, 3);
        writeFileSync(path.join(work, 'notes.pdb'), notes);

        const card = await upload('pdb-input', path.join(work, 'notes.pdb'));
        assert.equal(await card.evaluate((c) => c.dataset.state), 'fatal');
        assert.equal(await textOf(card, 'pre.messages'), cli.stdout);
        assert.equal(cli.stdout, 'Exporting from PDB notes.pdb\nnotes.pdb is not a valid PDB file');
        assert.match(await textOf(card, 'p.fatal'), /abnormal program termination/);
        assert.equal((await card.$$('button.download')).length, 0);
        await screenshot('export-not-a-database.png');

        // The same module takes the next file.
        await chooseForm('handheld');
        const next = await upload('csv-input', example);
        assert.equal(await next.evaluate((c) => c.dataset.state), 'done');
        assert.equal((await next.$$('tr.database')).length, filesOf(exampleFolder, '.pdb').length);
    });

test(
    'a 100,000-line list shows progress while it reads, the page answers meanwhile, and the ' +
        'result equals the command line\'s',
    async () => {
        const source = readFileSync(example, 'latin1')
                           .split('\n')
                           .filter((line) => line !== '' && !line.startsWith('#'));
        const lines = [];
        for (let i = 0; i < 100000; ++i) {
            const fields = source[i % source.length];
            // Four groups of 25,000 foods: each within a database's 65,535 records.
            lines.push(fields.replace(/^[^,]*,/, `Bulk ${i % 4},`));
        }
        const list = Buffer.from(lines.join('\n') + '\n', 'latin1');
        const listPath = path.join(work, 'big.csv');
        writeFileSync(listPath, list);
        const folder = folderWith('big.csv', list);
        const cli = converter(folder, '-i', 'big.csv');
        const wanted = filesOf(folder, '.pdb');
        assert.equal(wanted.length, 4);

        await page.evaluate(() => {
            window.progressLog = [];
            const bar = document.getElementById('progress');
            new MutationObserver(() => {
                window.progressLog.push({value: bar.value, max: bar.max});
            }).observe(bar, {attributes: true, attributeFilter: ['value', 'max']});
        });
        await chooseForm('handheld');
        const input = await page.$('#csv-input');
        await input.uploadFile(listPath);
        await page.waitForFunction(
            () => window.progressLog.some((entry) => entry.value > 0 && entry.value < entry.max),
            WAIT);
        // A script run by the page's own thread while the worker reads: it must come between two
        // progress updates, not after the import.
        const answered = await page.evaluate(() => {
            window.progressLog.push({ping: true});
            return document.getElementById('status').dataset.state;
        });
        assert.equal(answered, 'busy');
        await screenshot('import-large-progress.png');
        await page.waitForFunction(
            () => document.getElementById('status').dataset.state === 'idle', WAIT);
        const log = await page.evaluate(() => window.progressLog);
        const ping = log.findIndex((entry) => entry.ping);
        assert.ok(log.slice(0, ping).some((entry) => entry.value > 0 && entry.value < entry.max));
        assert.ok(
            log.slice(ping + 1).some((entry) => entry.value > 0),
            'no progress update came after the page answered');
        assert.ok(log.some((entry) => entry.value === list.length && entry.max === list.length));

        const card = await cardFor('big.csv');
        assert.equal(await card.evaluate((c) => c.dataset.state), 'done');
        assert.equal(await textOf(card, 'pre.messages'), cli.stdout);
        assert.deepEqual(
            await card.$$eval('tr.database td.count', (cells) => cells.map((c) => c.textContent)),
            ['25000', '25000', '25000', '25000']);
        for (const file of wanted) {
            const saved = await downloadOf(async () => {
                await (await card.$(`button.download[data-file="${file}"]`)).click();
            });
            assert.deepEqual(
                masked(saved.bytes), masked(readFileSync(path.join(folder, file))), file);
        }

        // Still usable: the foods come a page at a time.
        await openFoods(card, wanted[0]);
        const foodsRow = await card.$(`tr.database[data-file="${wanted[0]}"] + tr`);
        assert.equal((await foodRows(foodsRow)).length, 200);
        await (await foodsRow.$('button.more')).click();
        await page.waitForFunction(
            (file) => document.querySelector(`tr.database[data-file="${file}"] + tr`)
                          .querySelectorAll('table.foods tbody tr')
                          .length === 400,
            WAIT, wanted[0]);
        await screenshot('import-large-done.png');
    });

test(
    'a list removed after it was picked is reported as unreadable and the page goes on',
    async () => {
        // The large list keeps the worker busy, so the second file is read only after it has
        // gone from the disk, as when a user moves a file away while the page works.
        const busyList = path.join(work, 'big.csv');
        const goneList = path.join(work, 'gone.csv');
        copyFileSync(example, goneList);
        await chooseForm('handheld');
        const input = await page.$('#csv-input');
        await input.uploadFile(busyList);
        await input.uploadFile(goneList);
        rmSync(goneList);
        await page.waitForFunction(
            () => document.getElementById('status').dataset.state === 'idle', WAIT);
        const gone = await cardFor('gone.csv');
        assert.equal(await gone.evaluate((c) => c.dataset.state), 'unreadable');
        assert.match(await textOf(gone, 'p.fatal'), /^The browser could not read this file/);
        assert.equal((await gone.$$('button.download')).length, 0);
        assert.equal(await (await cardFor('big.csv')).evaluate((c) => c.dataset.state), 'done');
        await screenshot('import-unreadable.png');

        const next = await upload('csv-input', example);
        assert.equal(await next.evaluate((c) => c.dataset.state), 'done');
    });

// What the worker's module has done and holds: its views, the record bytes they hold, the
// databases it parsed and the rows it answered; and the bytes of the files the page handed over.
async function workerStats() { return page.evaluate(() => ask({op: 'stats'})); }

test(
    'a database of 65,535 foods is browsed to its end with one parse, its bytes handed over ' +
        'once and each row answered once',
    async () => {
        const food = readFileSync(example, 'latin1').split('\n')[0].replace(/^[^,]*,/, '');
        const lines = [];
        for (let i = 0; i < 65535; ++i) {
            lines.push(`Bulk,${food.replace(/^[^,]*/, 'Item ' + i)}`);
        }
        const list = Buffer.from(lines.join('\n') + '\n', 'latin1');
        writeFileSync(path.join(work, 'full.csv'), list);
        const folder = folderWith('full.csv', list);
        converter(folder, '-c', 'sheet', '-i', 'full.csv');
        assert.deepEqual(filesOf(folder, '.pdb'), ['Nutrova_Bulk.pdb']);
        const database = readFileSync(path.join(folder, 'Nutrova_Bulk.pdb'));
        converter(folder, '-e', 'Nutrova_Bulk.pdb');
        const wanted = readFileSync(path.join(folder, 'Nutrova_Bulk.csv'), 'latin1')
                           .split('\n')
                           .filter((line) => line !== '')
                           .map(csvFields);
        assert.equal(wanted.length, 65535);

        await chooseForm('sheet');
        const card = await upload('csv-input', path.join(work, 'full.csv'));
        assert.equal(await card.evaluate((c) => c.dataset.state), 'done');
        const before = await workerStats();
        await openFoods(card, 'Nutrova_Bulk.pdb');
        // Every "Show more" in turn, each as soon as the rows before it are shown.
        const pageTimes = await card.evaluate(async (c) => {
            const box = c.querySelector('tr.database[data-file="Nutrova_Bulk.pdb"] + tr');
            const body = box.querySelector('.scroll');
            const more = box.querySelector('button.more');
            const times = [];
            while (!more.hidden) {
                const start = performance.now();
                const shown = new Promise((resolve) => {
                    const observer = new MutationObserver(() => {
                        observer.disconnect();
                        resolve();
                    });
                    observer.observe(body, {childList: true});
                });
                more.click();
                await shown;
                times.push(performance.now() - start);
            }
            return times;
        });
        const after = await workerStats();
        const foodsRow = await card.$('tr.database[data-file="Nutrova_Bulk.pdb"] + tr');
        assert.equal(await textOf(foodsRow, 'p.rows-note'), 'Showing 65535 of 65535 records.');
        assert.deepEqual(await foodRows(foodsRow), wanted);
        // The work done is linear: the database went to the worker once and was parsed once,
        // and each page asked for its own rows only.
        assert.equal(after.parses - before.parses, 1);
        assert.equal(after.bytesRead - before.bytesRead, database.length);
        assert.equal(after.rows - before.rows, 65535);
        assert.equal(after.views - before.views, 1);
        const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];
        console.log(
            `# ${args.browser}: ${pageTimes.length + 1} pages of foods; median time per page ` +
            `${median(pageTimes.slice(0, 20)).toFixed(1)} ms for the first 20, ` +
            `${median(pageTimes.slice(-20)).toFixed(1)} ms for the last 20`);
        await foodsRow.dispose();
        await card.dispose();
    });

test(
    'a removed result frees what it held: its views in the worker and, in the page, its files',
    async () => {
        if (chromium) {
            // Each Blob the page makes is watched through a weak reference, so that the test can
            // see whether anything still keeps it once the garbage is collected.
            await page.evaluateOnNewDocument(() => {
                const watched = [];
                const Original = window.Blob;
                window.Blob = class extends Original {
                    constructor(...parts) {
                        super(...parts);
                        watched.push({size: this.size, ref: new WeakRef(this)});
                    }
                };
                window.liveBlobBytes = () => watched.reduce(
                    (sum, blob) => sum + (blob.ref.deref() === undefined ? 0 : blob.size), 0);
            });
        }
        await page.goto(origin + '/', {waitUntil: 'load'});
        const fresh = await workerStats();
        assert.equal(fresh.views, 0);

        await chooseForm('handheld');
        const imported = await upload('csv-input', example);
        await openFoods(imported, 'Nutrova_Fruit.pdb');
        await openFoods(imported, 'Nutrova_Vegetables.pdb');
        await imported.dispose();
        await (await upload('pdb-input', path.join(work, 'Nutrova_Fruit.pdb'))).dispose();
        const holding = await workerStats();
        assert.equal(holding.views, 3);
        assert.ok(holding.bytes > 0);
        const databaseBytes =
            filesOf(exampleFolder, '.pdb')
                .map((file) => readFileSync(path.join(exampleFolder, file)).length)
                .reduce((a, b) => a + b, 0);
        const collect = async () => {
            const session = await page.createCDPSession();
            await session.send('HeapProfiler.collectGarbage');
            await session.detach();
            return page.evaluate(() => liveBlobBytes());
        };
        if (chromium) {
            assert.ok(await collect() >= databaseBytes, 'the import\'s databases are kept');
        }

        for (const [input, views] of [['foods.csv', 1], ['Nutrova_Fruit.pdb', 0]]) {
            await page.$eval(
                `#results > article[data-input="${input}"] button.remove`,
                (button) => button.click());
            assert.equal(await page.$(`#results > article[data-input="${input}"]`), null);
            await page.waitForFunction(
                (wanted) => ask({op: 'stats'}).then((stats) => stats.views === wanted), WAIT,
                views);
        }
        const freed = await workerStats();
        assert.equal(freed.bytes, 0);
        assert.equal(freed.parses, holding.parses);
        if (chromium) {
            // A collection may come too early for nodes the browser lets go of a task later (the
            // removed card's focus, the click's event), so it is asked again for a while; a Blob
            // that something keeps stays live however often it is asked.
            let live = await collect();
            for (let attempt = 0; live !== 0 && attempt < 20; attempt++) {
                await new Promise((resolve) => setTimeout(resolve, 100));
                live = await collect();
            }
            assert.equal(live, 0, 'no Blob of a removed result is kept');
        }
        await screenshot('removed-results.png');
    });

test(
    'on a phone-sized screen the page fits its width and the keyboard reaches the form switch and ' +
        'both pickers',
    async () => {
        await page.setViewport(
            chromium ? {width: 390, height: 844, isMobile: true, hasTouch: true} :
                       {width: 390, height: 844});
        await page.goto(origin + '/', {waitUntil: 'load'});
        await upload('csv-input', example);
        const overflow =
            await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `the page is ${overflow} pixels wider than the screen`);
        await screenshot('phone-import.png');

        await page.evaluate(() => document.activeElement && document.activeElement.blur());
        const reached = [];
        for (let i = 0; i < 3; ++i) {
            await page.keyboard.press('Tab');
            reached.push(await page.evaluate(() => document.activeElement.id));
        }
        assert.deepEqual(reached, ['form-sheet', 'csv-input', 'pdb-input']);
    });

test('the page logged no error and asked for nothing outside its own folder', () => {
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(offsiteRequests, []);
});
