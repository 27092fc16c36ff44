// The page half of the command bridge: window.kesp for the page, window.__kesp for native code.
(function () {
    if (window.kesp) {
        return;
    }
    // Native code's limit on a message.
    var maxMessageBytes = 16 * 1024 * 1024;
    var pending = new Map();
    var counter = 0;
    var listeners = new Map();
    var exposed = new Map();
    // This page load's own name, kept in this closure: every envelope carries it and native code addresses
    // replies and events with it, so a reloaded page never takes the answers meant for the page before it.
    function newGeneration() {
        var words = crypto.getRandomValues(new Uint32Array(4));
        var text = '';
        for (var i = 0; i < words.length; i++) {
            text += ('00000000' + words[i].toString(16)).slice(-8);
        }
        return text;
    }
    var generation = newGeneration();

    // Every envelope names the generation first, so that native code finds it (and the id) without reading a
    // payload it refuses.
    function post(envelope) {
        send(JSON.stringify(envelope));
    }

    function send(text) {
        var handlers = window.webkit && window.webkit.messageHandlers;
        if (handlers && handlers.__kespBridge) {
            handlers.__kespBridge.postMessage(text);
        } else if (window.__kespBridge && typeof window.__kespBridge.postMessage === 'function') {
            window.__kespBridge.postMessage(text);
        } else {
            console.error('kesp bridge: no transport available');
        }
    }

    // Native code reads envelopes as JSON text; a value it was handed as text, parsed here, keeps every key
    // (a "__proto__" key stays an own key instead of becoming the object's prototype).
    function fromNative(text) {
        var message;
        try {
            message = JSON.parse(text);
        } catch (e) {
            return null;
        }
        return message && message.generation === generation ? message : null;
    }

    window.kesp = {
        invoke: function (command, payload) {
            return new Promise(function (resolve, reject) {
                counter += 1;
                var id = counter;
                var text = JSON.stringify({ generation: generation, id: id, command: command,
                    payload: payload === undefined ? null : payload });
                // Every character is at least a byte: a text this long is refused by native code unread, and
                // is not worth the copies on its way there.
                if (text.length > maxMessageBytes) {
                    reject(new Error('refused message: ' + text.length + ' characters is over the limit of ' +
                        maxMessageBytes + ' bytes'));
                    return;
                }
                pending.set(id, { resolve: resolve, reject: reject });
                send(text);
            });
        },
        on: function (event, handler) {
            if (!listeners.has(event)) {
                listeners.set(event, []);
            }
            listeners.get(event).push(handler);
            return function () {
                var current = listeners.get(event) || [];
                listeners.set(event, current.filter(function (each) { return each !== handler; }));
            };
        },
        expose: function (name, fn) {
            exposed.set(name, fn);
            return fn;
        }
    };

    window.__kesp = {
        // text: {"generation", "id", "result", "error"} as JSON.
        deliver: function (text) {
            var message = fromNative(text);
            var entry = message && pending.get(message.id);
            if (!entry) {
                return;
            }
            pending.delete(message.id);
            if (message.error) {
                entry.reject(new Error(message.error));
            } else {
                entry.resolve(message.result);
            }
        },
        // text: {"generation", "event", "payload"} as JSON.
        dispatch: function (text) {
            var message = fromNative(text);
            var handlers = message && listeners.get(message.event);
            if (!handlers) {
                return;
            }
            // Walks the array as it is now: handlers added during the walk to this same array run too.
            for (var i = 0; i < handlers.length; i++) {
                try {
                    handlers[i](message.payload);
                } catch (e) {
                    console.error('kesp event handler error', e);
                }
            }
        },
        callFunction: function (id, name, payload) {
            Promise.resolve().then(function () {
                var fn = exposed.get(name);
                if (typeof fn !== 'function') {
                    throw new Error("kesp: no exposed function '" + name + "'");
                }
                return fn(payload);
            }).then(function (result) {
                post({ generation: generation, reply: id, result: result === undefined ? null : result });
            }, function (failure) {
                var message = failure && failure.message ? failure.message : String(failure);
                post({ generation: generation, reply: id, error: message });
            });
        }
    };

    function announce() {
        post({ generation: generation, loaded: true });
    }

    // Tells native code which page is now on top, so that events reach it before its first call. After the
    // other scripts injected at document start have run: the transport's relay may not listen yet.
    setTimeout(announce, 0);

    // A page brought back from the page cache (Back, Forward) was replaced meanwhile, and native code never
    // takes a replaced generation back: the page takes a new one and says so. Its calls from before were
    // answered, if at all, while it was away, so they fail now rather than wait for ever.
    if (typeof window.addEventListener === 'function') {
        window.addEventListener('pageshow', function (event) {
            if (!event.persisted) {
                return;
            }
            generation = newGeneration();
            var stranded = Array.from(pending.values());
            pending.clear();
            stranded.forEach(function (entry) {
                entry.reject(new Error('the page was restored from the page cache before this call was answered'));
            });
            announce();
        });
    }
})();
