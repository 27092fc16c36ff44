// Caption buttons marked with --kesp-window-button (minimize, maximize, close) and the page's platform and
// maximised marks on the root element.
(function () {
    if (window.__kespResolveWindowButton) {
        return;
    }
    // Where the window's own buttons end, as the host measured them: a strip that reaches the top edge pads
    // by var(--kesp-window-buttons-end).
    window.__kespSetWindowButtonsEnd = function (pixels) {
        window.__kespWindowButtonsEnd = pixels;
        if (document.documentElement) {
            document.documentElement.style.setProperty('--kesp-window-buttons-end', pixels + 'px');
        }
    };
    function markPlatform() {
        if (document.documentElement && window.__kespPlatform) {
            document.documentElement.setAttribute('data-kesp-platform', window.__kespPlatform);
            if (typeof window.__kespWindowButtonsEnd === 'number') {
                window.__kespSetWindowButtonsEnd(window.__kespWindowButtonsEnd);
            }
            return true;
        }
        return false;
    }
    if (!markPlatform()) {
        document.addEventListener('DOMContentLoaded', markPlatform, { once: true });
    }
    window.__kespSetMaximized = function (maximized) {
        var root = document.documentElement;
        if (!root) {
            return;
        }
        if (maximized) {
            root.setAttribute('data-kesp-maximized', '');
        } else {
            root.removeAttribute('data-kesp-maximized');
        }
    };
    function resolve(node) {
        while (node && node.nodeType === 1) {
            var value = getComputedStyle(node).getPropertyValue('--kesp-window-button').trim();
            if (value === 'minimize' || value === 'maximize' || value === 'close') {
                return value;
            }
            node = node.parentElement;
        }
        return '';
    }
    window.__kespResolveWindowButton = resolve;
    document.addEventListener('click', function (event) {
        var action = resolve(event.target);
        var handlers = window.webkit && window.webkit.messageHandlers;
        if (action && handlers && handlers.__kespWindowControl) {
            handlers.__kespWindowControl.postMessage(action);
        }
    }, true);
})();
