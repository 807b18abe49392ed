// A static file server for the built page, on 127.0.0.1 only.
//
//   node web/serve.mjs [folder] [port]      (defaults: build-web/page, 8000)
//
// Serves the files of one folder and nothing else: no listing, no path outside the folder.
import {readFile} from 'node:fs/promises';
import {createServer} from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
    '.txt': 'text/plain; charset=utf-8',
};

// Starts serving folder on 127.0.0.1 at port (0: any free port). Resolves to the server, whose
// address().port is the port in use. Every request is passed to onRequest(urlPath) first.
export function serveFolder(folder, port = 0, onRequest = () => {}) {
    const root = path.resolve(folder);
    const server = createServer(async (request, response) => {
        const urlPath = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        onRequest(urlPath);
        const file =
            path.resolve(root, '.' + (urlPath.endsWith('/') ? urlPath + 'index.html' : urlPath));
        if (!file.startsWith(root + path.sep) || request.method !== 'GET') {
            response.writeHead(404).end();
            return;
        }
        try {
            const body = await readFile(file);
            response.writeHead(200, {
                'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
                'Cache-Control': 'no-store',
            });
            response.end(body);
        } catch {
            response.writeHead(404).end();
        }
    });
    return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => resolve(server));
    });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const folder = process.argv[2] || 'build-web/page';
    const port = Number(process.argv[3] || 8000);
    const server = await serveFolder(folder, port);
    console.log(`Serving ${folder} at http://127.0.0.1:${server.address().port}/ (Ctrl-C stops)`);
}
