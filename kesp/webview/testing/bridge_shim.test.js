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
    const window = {};
    if (transport === 'webkit') {
        window.webkit = { messageHandlers: { __kespBridge: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
    } else if (transport === 'fallback') {
        window.__kespBridge = { postMessage: (text) => posted.push(JSON.parse(text)) };
    }
    const context = vm.createContext({
        window, console: { error: (...args) => errors.push(args.map(String).join(' ')) }, Promise, Map, JSON, Error, String,
    });
    vm.runInContext(source, context);
    return { window, posted, errors, inject: () => vm.runInContext(source, context) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('requests are numbered from 1 and a missing payload is sent as null', () => {
    const { window, posted } = page();
    window.kesp.invoke('first');
    window.kesp.invoke('second', { a: 1 });
    window.kesp.invoke('third', undefined);
    assert.deepStrictEqual(posted, [
        { id: 1, command: 'first', payload: null },
        { id: 2, command: 'second', payload: { a: 1 } },
        { id: 3, command: 'third', payload: null },
    ]);
    assert.deepStrictEqual(Object.keys(posted[0]), ['id', 'command', 'payload']);
});

test('deliver settles each pending call once', async () => {
    const { window } = page();
    const outcomes = [];
    window.kesp.invoke('a').then((r) => outcomes.push(['a', r]), (e) => outcomes.push(['a!', e.message]));
    window.kesp.invoke('b').then((r) => outcomes.push(['b', r]), (e) => outcomes.push(['b!', e.message]));
    window.kesp.invoke('c').then((r) => outcomes.push(['c', r]), (e) => outcomes.push(['c!', e.message]));
    window.__kesp.deliver(1, { ok: true }, null);
    window.__kesp.deliver(2, null, 'unknown command: b');
    window.__kesp.deliver(2, 'late', null);
    window.__kesp.deliver(3, null, '');
    window.__kesp.deliver(99, 'nobody', null);
    await settle();
    assert.deepStrictEqual(outcomes, [['a', { ok: true }], ['b!', 'unknown command: b'], ['c', null]]);
});

test('events reach every handler in order, past a throwing one, and unsubscribing removes all copies', () => {
    const { window, errors } = page();
    const seen = [];
    const handler = (p) => seen.push('h:' + p);
    const off = window.kesp.on('tick', handler);
    window.kesp.on('tick', handler);
    window.kesp.on('tick', () => { throw new Error('bad'); });
    window.kesp.on('tick', (p) => seen.push('last:' + p));
    window.__kesp.dispatch('tick', 1);
    window.__kesp.dispatch('other', 2);
    assert.deepStrictEqual(seen, ['h:1', 'h:1', 'last:1']);
    assert.strictEqual(errors.length, 1);
    assert.match(errors[0], /^kesp event handler error/);
    off();
    window.__kesp.dispatch('tick', 3);
    assert.deepStrictEqual(seen.slice(3), ['last:3']);
});

test('a handler added during a dispatch runs in that dispatch', () => {
    const { window } = page();
    const seen = [];
    window.kesp.on('e', () => { seen.push('first'); window.kesp.on('e', () => seen.push('added')); });
    window.__kesp.dispatch('e');
    assert.deepStrictEqual(seen, ['first', 'added']);
});

test('callFunction answers with reply envelopes', async () => {
    const { window, posted } = page();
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
    assert.deepStrictEqual(byId[7], { reply: 7, result: 4 });
    assert.deepStrictEqual(byId[8], { reply: 8, result: null });
    assert.deepStrictEqual(byId[9], { reply: 9, error: 'Error' });
    assert.deepStrictEqual(byId[10], { reply: 10, error: 'it failed' });
    assert.deepStrictEqual(byId[11], { reply: 11, error: "kesp: no exposed function 'missing'" });
});

test('a second injection keeps the first installation and its pending calls', async () => {
    const { window, inject } = page();
    const first = window.kesp;
    let result;
    window.kesp.invoke('a').then((r) => { result = r; });
    inject();
    assert.strictEqual(window.kesp, first);
    window.__kesp.deliver(1, 'kept', null);
    await settle();
    assert.strictEqual(result, 'kept');
});

test('the fallback transport is used, and without any the call stays pending and is reported', () => {
    const fallback = page('fallback');
    fallback.window.kesp.invoke('x');
    assert.deepStrictEqual(fallback.posted, [{ id: 1, command: 'x', payload: null }]);
    const none = page('none');
    none.window.kesp.invoke('x');
    assert.deepStrictEqual(none.errors, ['kesp bridge: no transport available']);
});
