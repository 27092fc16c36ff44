// The private world's relay, which the page's scripts cannot reach. Each message the page's world hands
// over goes to its handler with a first line the page cannot forge: the sending frame's address and origin
// as JSON, and the length of a body cut short. And the user's own clicks and Enter presses in the top frame
// (isTrusted: events no script can make) are reported to the activation handler with the link they land
// on, if any: the one link a mail navigation may go to. A frame's clicks never reach the top document, but
// a frame's script runs inside the top frame's events (a blur, a focus) and carries the user's gesture
// into its own navigations.
// Called with the event's name and the activation handler's name.
(function (eventName, activationHandler) {
    function sender(cutLength) {
        var opaque = self.origin === 'null';
        var parts = [String(location.href), opaque ? '' : location.protocol.replace(/:$/, ''), location.hostname,
            location.port];
        if (cutLength !== undefined) {
            parts.push(cutLength);
        }
        return JSON.stringify(parts) + '\n';
    }
    function handler(name) {
        var handlers = window.webkit && window.webkit.messageHandlers;
        return handlers && Object.prototype.hasOwnProperty.call(handlers, name) ? handlers[name] : null;
    }
    document.addEventListener(eventName, function (event) {
        try {
            var message = JSON.parse(event.detail);
            // Only this world speaks for the user: a page that learnt the event's name must not.
            if (!Array.isArray(message) || typeof message[0] !== 'string' || message[0] === activationHandler) {
                return;
            }
            var target = handler(message[0]);
            if (!target) {
                return;
            }
            if (message.length > 2) {
                if (typeof message[2] !== 'number' || !(message[2] >= 0)) {
                    return;
                }
                target.postMessage(sender(message[2]) + String(message[1]));
            } else {
                target.postMessage(sender() + String(message[1]));
            }
        } catch (e) {
        }
    }, true);
    function activated(event) {
        if (!event.isTrusted) {
            return;
        }
        var link = '';
        try {
            var element = event.target;
            var anchor = element && element.closest ? element.closest('a[href],area[href]') : null;
            if (anchor && typeof anchor.href === 'string') {
                link = anchor.href;
            }
        } catch (e) {
        }
        try {
            handler(activationHandler).postMessage(sender() + link);
        } catch (e) {
        }
    }
    addEventListener('click', activated, true);
    addEventListener('auxclick', activated, true);
    addEventListener('keydown', function (event) {
        if (event.key === 'Enter') {
            activated(event);
        }
    }, true);
})
