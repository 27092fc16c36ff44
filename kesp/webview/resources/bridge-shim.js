// The page half of the command bridge: window.kesp for the page, window.__kesp for native code.
(function () {
    if (window.kesp) {
        return;
    }
    var pending = new Map();
    var counter = 0;
    var listeners = new Map();
    var exposed = new Map();

    function post(envelope) {
        var text = JSON.stringify(envelope);
        var handlers = window.webkit && window.webkit.messageHandlers;
        if (handlers && handlers.__kespBridge) {
            handlers.__kespBridge.postMessage(text);
        } else if (window.__kespBridge && typeof window.__kespBridge.postMessage === 'function') {
            window.__kespBridge.postMessage(text);
        } else {
            console.error('kesp bridge: no transport available');
        }
    }

    window.kesp = {
        invoke: function (command, payload) {
            return new Promise(function (resolve, reject) {
                counter += 1;
                var id = counter;
                pending.set(id, { resolve: resolve, reject: reject });
                post({ id: id, command: command, payload: payload === undefined ? null : payload });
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
        deliver: function (id, result, error) {
            var entry = pending.get(id);
            if (!entry) {
                return;
            }
            pending.delete(id);
            if (error) {
                entry.reject(new Error(error));
            } else {
                entry.resolve(result);
            }
        },
        dispatch: function (event, payload) {
            var handlers = listeners.get(event);
            if (!handlers) {
                return;
            }
            // Walks the array as it is now: handlers added during the walk to this same array run too.
            for (var i = 0; i < handlers.length; i++) {
                try {
                    handlers[i](payload);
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
                post({ reply: id, result: result === undefined ? null : result });
            }, function (failure) {
                var message = failure && failure.message ? failure.message : String(failure);
                post({ reply: id, error: message });
            });
        }
    };
})();
