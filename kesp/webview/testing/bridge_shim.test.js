// The page half of the bridge under node, with a stand-in window that records what it posts.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '..', 'resources', 'bridge-shim.js'), 'utf8');

function page(transport = 'webkit') {
    const posted = [];
    const errors = [];
    const shown = [];
    const window = {
        addEventListener: (type, fn) => {
            if (type === 'pageshow') {
                shown.push(fn);
            }
        },
    };
    if (transport === 'webkit') {
        window.webkit = { messageHandlers: { __kespBridge: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
    } else if (transport === 'fallback') {
        window.__kespBridge = { postMessage: (text) => posted.push(JSON.parse(text)) };
    }
    const context = vm.createContext({
        window, console: { error: (...args) => errors.push(args.map(String).join(' ')) }, Promise, Map, JSON, Error, String, Array,
        crypto: globalThis.crypto, Uint32Array,
        // At once: the tests look at the announcement as soon as the script has run.
        setTimeout: (fn) => fn(),
    });
    vm.runInContext(source, context);
    // The page announces its generation as it installs; the tests look at what follows.
    const loaded = posted.shift();
    const generation = loaded && loaded.generation;
    // What native code evaluates: the reply or event as JSON text, addressed to this page unless told otherwise.
    const deliver = (id, result, error, to = generation) =>
        window.__kesp.deliver(JSON.stringify({ generation: to, id, result, error }));
    const dispatch = (event, payload, to = generation) =>
        window.__kesp.dispatch(JSON.stringify({ generation: to, event, payload }));
    // The browser shows the page again, from its page cache when persisted.
    const show = (persisted) => shown.forEach((fn) => fn({ persisted }));
    return { window, posted, errors, loaded, generation, deliver, dispatch, show, inject: () => vm.runInContext(source, context) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('a page announces a generation of its own and numbers its requests from 1, a missing payload sent as null', () => {
    const { window, posted, loaded, generation } = page();
    assert.deepStrictEqual(loaded, { generation, loaded: true });
    assert.match(generation, /^[0-9a-f]{32}$/);
    assert.notStrictEqual(page().generation, generation);
    window.kesp.invoke('first');
    window.kesp.invoke('second', { a: 1 });
    window.kesp.invoke('third', undefined);
    assert.deepStrictEqual(posted, [
        { generation, id: 1, command: 'first', payload: null },
        { generation, id: 2, command: 'second', payload: { a: 1 } },
        { generation, id: 3, command: 'third', payload: null },
    ]);
    // The generation and id first: native code reads them without the payload.
    assert.deepStrictEqual(Object.keys(posted[0]), ['generation', 'id', 'command', 'payload']);
});

test('deliver settles each pending call of this generation once', async () => {
    const { window, deliver, generation } = page();
    const outcomes = [];
    window.kesp.invoke('a').then((r) => outcomes.push(['a', r]), (e) => outcomes.push(['a!', e.message]));
    window.kesp.invoke('b').then((r) => outcomes.push(['b', r]), (e) => outcomes.push(['b!', e.message]));
    window.kesp.invoke('c').then((r) => outcomes.push(['c', r]), (e) => outcomes.push(['c!', e.message]));
    window.kesp.invoke('d').then((r) => outcomes.push(['d', r]), (e) => outcomes.push(['d!', e.message]));
    deliver(4, 'for the page before', null, 'an older generation');
    window.__kesp.deliver('not json');
    deliver(1, { ok: true }, null);
    deliver(2, null, 'unknown command: b');
    deliver(2, 'late', null);
    deliver(3, null, '');
    deliver(99, 'nobody', null);
    // A "__proto__" key, as native code writes it (JSON.stringify of an object literal would not).
    window.__kesp.deliver('{"generation":"' + generation + '","id":4,"result":{"__proto__":{"admin":true}},"error":null}');
    await settle();
    assert.deepStrictEqual(outcomes.slice(0, 3), [['a', { ok: true }], ['b!', 'unknown command: b'], ['c', null]]);
    const [name, result] = outcomes[3];
    assert.strictEqual(name, 'd');
    assert.deepStrictEqual(Object.keys(result), ['__proto__']);
    assert.strictEqual(Object.getPrototypeOf(result), Object.prototype);
    assert.strictEqual(result.admin, undefined);
    assert.strictEqual(outcomes.length, 4);
});

test('events reach every handler in order, past a throwing one, and unsubscribing removes all copies', () => {
    const { window, errors, dispatch } = page();
    const seen = [];
    const handler = (p) => seen.push('h:' + p);
    const off = window.kesp.on('tick', handler);
    window.kesp.on('tick', handler);
    window.kesp.on('tick', () => { throw new Error('bad'); });
    window.kesp.on('tick', (p) => seen.push('last:' + p));
    dispatch('tick', 0, 'an older generation');
    dispatch('tick', 1);
    dispatch('other', 2);
    assert.deepStrictEqual(seen, ['h:1', 'h:1', 'last:1']);
    assert.strictEqual(errors.length, 1);
    assert.match(errors[0], /^kesp event handler error/);
    off();
    dispatch('tick', 3);
    assert.deepStrictEqual(seen.slice(3), ['last:3']);
});

test('a handler added during a dispatch runs in that dispatch', () => {
    const { window, dispatch } = page();
    const seen = [];
    window.kesp.on('e', () => { seen.push('first'); window.kesp.on('e', () => seen.push('added')); });
    dispatch('e');
    assert.deepStrictEqual(seen, ['first', 'added']);
});

test('callFunction answers with reply envelopes', async () => {
    const { window, posted, generation } = page();
    window.__kesp.callFunction(7, 'later', 2);
    window.kesp.expose('later', (x) => x * 2);
    window.kesp.expose('nothing', () => undefined);
    window.kesp.expose('rejects', () => Promise.reject(new Error('')));
    window.kesp.expose('fails', () => { throw new Error('it failed'); });
    window.__kesp.callFunction(8, 'nothing');
    window.__kesp.callFunction(9, 'rejects');
    window.__kesp.callFunction(10, 'fails');
    window.__kesp.callFunction(11, 'missing');
    for (let i = 0; i < 5; i++) await settle();
    const byId = Object.fromEntries(posted.map((p) => [p.reply, p]));
    assert.deepStrictEqual(byId[7], { generation, reply: 7, result: 4 });
    assert.deepStrictEqual(byId[8], { generation, reply: 8, result: null });
    assert.deepStrictEqual(byId[9], { generation, reply: 9, error: 'Error' });
    assert.deepStrictEqual(byId[10], { generation, reply: 10, error: 'it failed' });
    assert.deepStrictEqual(byId[11], { generation, reply: 11, error: "kesp: no exposed function 'missing'" });
});

test('a second injection keeps the first installation and its pending calls', async () => {
    const { window, inject, deliver, posted } = page();
    const first = window.kesp;
    let result;
    window.kesp.invoke('a').then((r) => { result = r; });
    inject();
    assert.strictEqual(window.kesp, first);
    assert.strictEqual(posted.length, 1, 'no second announcement');
    deliver(1, 'kept', null);
    await settle();
    assert.strictEqual(result, 'kept');
});

test('the fallback transport is used, and without any the call stays pending and is reported', () => {
    const fallback = page('fallback');
    fallback.window.kesp.invoke('x');
    assert.deepStrictEqual(fallback.posted, [{ generation: fallback.generation, id: 1, command: 'x', payload: null }]);
    const none = page('none');
    none.window.kesp.invoke('x');
    assert.deepStrictEqual(none.errors, ['kesp bridge: no transport available', 'kesp bridge: no transport available']);
});

test('a page restored from the page cache takes a new generation, says so, and fails the calls it left', async () => {
    const { window, posted, generation, deliver, show } = page();
    const outcomes = [];
    window.kesp.invoke('before').then((r) => outcomes.push(['before', r]), (e) => outcomes.push(['before!', e.message]));
    show(false);
    assert.strictEqual(posted.length, 1, 'a first showing changes nothing');
    show(true);
    assert.strictEqual(posted.length, 2);
    const restored = posted[1];
    assert.strictEqual(restored.loaded, true);
    assert.match(restored.generation, /^[0-9a-f]{32}$/);
    assert.notStrictEqual(restored.generation, generation);
    // An answer meant for the page as it was is no answer now; one for its new name is.
    window.kesp.invoke('after').then((r) => outcomes.push(['after', r]), (e) => outcomes.push(['after!', e.message]));
    assert.deepStrictEqual(posted[2], { generation: restored.generation, id: 2, command: 'after', payload: null });
    deliver(2, 'old name', null);
    deliver(2, 'new name', null, restored.generation);
    await settle();
    assert.deepStrictEqual(outcomes, [
        ['before!', 'the page was restored from the page cache before this call was answered'],
        ['after', 'new name'],
    ]);
});

test('a call too long for native code fails at once and is never posted', async () => {
    const { window, posted } = page();
    const outcomes = [];
    window.kesp.invoke('store', 'x'.repeat(16 * 1024 * 1024)).then(
        () => outcomes.push('resolved'), (e) => outcomes.push(e.message));
    window.kesp.invoke('store', 'x'.repeat(1024));
    await settle();
    assert.strictEqual(outcomes.length, 1);
    assert.match(outcomes[0], /^refused message: \d+ characters is over the limit of 16777216 bytes$/);
    assert.strictEqual(posted.length, 1);
    assert.strictEqual(posted[0].payload.length, 1024);
});
