// Window dragging from page regions marked with --kesp-app-region: drag (children opt out with no-drag).
(function () {
    if (window.__kespResolveAppRegion) {
        return;
    }
    function resolve(node) {
        while (node && node.nodeType === 1) {
            var style = getComputedStyle(node);
            var value = style.getPropertyValue('--kesp-app-region').trim();
            if (!value) {
                value = style.getPropertyValue('-webkit-app-region').trim();
            }
            if (value === 'drag' || value === 'no-drag') {
                return value;
            }
            node = node.parentElement;
        }
        return '';
    }
    window.__kespResolveAppRegion = resolve;
    document.addEventListener('mousedown', function (event) {
        if (event.button !== 0) {
            return;
        }
        var handlers = window.webkit && window.webkit.messageHandlers;
        if (resolve(event.target) === 'drag' && handlers && handlers.__kespWindowDrag) {
            handlers.__kespWindowDrag.postMessage('drag');
        }
    }, true);
})();
