// Tells the native side, for each key event, whether the page used it; unused keys go to the window's
// shortcuts. Ctrl combinations are the application's shortcuts and are not reported.
(function () {
    if (window.__kespKeyEventsInstalled) {
        return;
    }
    window.__kespKeyEventsInstalled = true;
    var rangeKeys = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown'];
    var activationKeys = [' ', 'Enter'];
    function targetUses(target, key) {
        if (!target || target.nodeType !== 1) {
            return false;
        }
        if (target.isContentEditable) {
            return true;
        }
        var tag = target.tagName;
        if (tag === 'TEXTAREA' || tag === 'SELECT') {
            return true;
        }
        if (tag === 'BUTTON') {
            return activationKeys.indexOf(key) >= 0;
        }
        if (tag !== 'INPUT') {
            return false;
        }
        var type = (target.getAttribute('type') || 'text').toLowerCase();
        if (type === 'range') {
            return rangeKeys.indexOf(key) >= 0;
        }
        if (['checkbox', 'radio', 'button', 'submit', 'reset'].indexOf(type) >= 0) {
            return activationKeys.indexOf(key) >= 0;
        }
        return true;
    }
    function report(event) {
        // The Ctrl key's own release no longer has ctrlKey set.
        if (event.ctrlKey || event.key === 'Control') {
            return;
        }
        var kind = event.type === 'keydown' ? 'down' : 'up';
        var target = document.activeElement || event.target;
        // The verdict waits until every handler of this event had its chance to prevent the default.
        setTimeout(function () {
            var consumed = event.defaultPrevented || event.isComposing || event.key === 'Tab' ||
                targetUses(target, event.key);
            var mods = (event.shiftKey ? 1 : 0) | (event.ctrlKey ? 2 : 0) | (event.altKey ? 4 : 0) |
                (event.metaKey ? 8 : 0);
            var message = kind + ':' + (consumed ? '1' : '0') + ':' + (event.keyCode || 0) + ':' + mods + ':' +
                (event.repeat ? '1' : '0') + ':' + event.key;
            try {
                window.webkit.messageHandlers.__kespKeyEvent.postMessage(message);
            } catch (e) {
            }
        }, 0);
    }
    window.addEventListener('keydown', report, true);
    window.addEventListener('keyup', report, true);
})();
