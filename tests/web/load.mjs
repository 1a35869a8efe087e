// The one way node's tests run the client's scripts. A file of web/ runs as the page runs
// it, as a classic script whose top level is its global object: `loadScripts` gives it a
// context of its own whose globals are the ones a test passes (a fake fetch, timers, a
// window), `loadClient` runs it in this realm so that what it publishes compares as plain
// values (typed arrays, objects) with the test's own.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

export const sourceDir = process.env.ORVANTA_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');

// The text of web/`file`.
export function webSource(file) {
  return readFileSync(path.join(sourceDir, 'web', file), 'utf8');
}

// Runs web/`files`, in order, in one new context whose global object starts as `globals`
// (console is given when absent); returns that global object.
export function loadScripts(files, globals = {}) {
  const context = { console, ...globals };
  vm.createContext(context);
  for (const file of [files].flat()) vm.runInContext(webSource(file), context, { filename: file });
  return context;
}

// Runs web/`files`, in order, in this realm against one fresh global object (`page`, with
// performance given when absent) and returns it, or its member `name` when one is asked for.
export function loadClient(files, name, page = {}) {
  const global = { performance, ...page };
  for (const file of [files].flat()) {
    const run = vm.runInThisContext(`(function (globalThis, module) {${webSource(file)}\n})`, { filename: file });
    run(global, undefined);
  }
  return name === undefined ? global : global[name];
}
