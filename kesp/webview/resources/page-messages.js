// The page's window.webkit.messageHandlers: each postMessage body goes on, as text, to the relay in the
// private world through a DOM event the relay listens for. Called with that event's name, the handlers'
// names, the longest body carried (in characters) and how much of a longer one still goes on.
(function (eventName, names, maxCharacters, headCharacters) {
    // Taken before any of the page's scripts runs: a page that replaced them would learn the event's name.
    var apply = Reflect.apply;
    var dispatchEvent = EventTarget.prototype.dispatchEvent;
    var Custom = CustomEvent;
    var stringify = JSON.stringify;
    var slice = String.prototype.slice;
    var freeze = Object.freeze;
    var handlers = {};
    names.forEach(function (name) {
        handlers[name] = freeze({
            postMessage: function (body) {
                var text = '';
                if (typeof body === 'string') {
                    text = body;
                } else if (body !== null && typeof body === 'object') {
                    try {
                        text = stringify(body);
                    } catch (e) {
                        text = '';
                    }
                    if (typeof text !== 'string') {
                        text = '';
                    }
                }
                // A body this long is refused unread: only its head goes on, with its length, so that its
                // receiver can say why to the sender it names; the whole is never copied.
                var message = text.length > maxCharacters ?
                    [name, apply(slice, text, [0, headCharacters]), text.length] : [name, text];
                apply(dispatchEvent, document, [new Custom(eventName, { detail: stringify(message) })]);
            }
        });
    });
    try {
        Object.defineProperty(window, 'webkit', {
            value: freeze({ messageHandlers: freeze(handlers) }),
            configurable: true
        });
    } catch (e) {
    }
})
