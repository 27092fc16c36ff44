// Caption buttons marked with --kesp-window-button (minimize, maximize, close) and the page's platform and
// maximised marks on the root element.
(function () {
    if (window.__kespResolveWindowButton) {
        return;
    }
    function markPlatform() {
        if (document.documentElement && window.__kespPlatform) {
            document.documentElement.setAttribute('data-kesp-platform', window.__kespPlatform);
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
