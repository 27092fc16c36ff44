// The relay between the page's world and the private one, where the view's message handlers live.
#include "kesp/webview/web_view_native_linux.h"

namespace kesp::Graphics::webkit
{
// The prelude gives the page window.webkit.messageHandlers.<name>.postMessage, which hands the body (as
// text) to the relay in the private world through a DOM event; the relay adds its own frame's URL and
// origin, which the page cannot forge, and posts to the real handler.
std::string preludeScript(const std::string& eventName, const std::vector<std::string>& names)
{
    std::string list;
    for (const auto& name : names)
    {
        if (!list.empty())
            list += ",";
        list += "\"" + name + "\"";
    }
    return "(function(){var E=\"" + eventName + "\";var names=[" + list +
           "];var handlers={};"
           "names.forEach(function(name){handlers[name]=Object.freeze({postMessage:function(body){"
           "var text='';if(typeof body==='string'){text=body;}"
           "else if(body!==null&&typeof body==='object'){try{text=JSON.stringify(body);}catch(e){text='';}"
           "if(typeof text!=='string'){text='';}}"
           "document.dispatchEvent(new CustomEvent(E,{detail:JSON.stringify([name,text])}));}});});"
           "try{Object.defineProperty(window,'webkit',{value:Object.freeze({messageHandlers:Object.freeze(handlers)}),"
           "configurable:true});}catch(e){}})();";
}

// The relay also reports the user's own clicks and Enter presses in the top frame (events the page cannot
// make: isTrusted), with the address of the link they land on, if any. That link is the one a mail link
// may go to: a frame's clicks never reach the top document, but a frame's script still runs inside the
// top frame's events (a blur, a focus) and carries the user's gesture into its own navigations.
std::string relayScript(const std::string& eventName)
{
    return "(function(){var E=\"" + eventName +
           "\";function sender(){var opaque=self.origin==='null';"
           "return JSON.stringify([String(location.href),opaque?'':location.protocol.replace(/:$/,''),"
           "location.hostname,location.port])+'\\n';}"
           "document.addEventListener(E,function(event){try{var m=JSON.parse(event.detail);"
           "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers[m[0]];if(!h){return;}"
           "h.postMessage(sender()+String(m[1]));}catch(e){}},true);"
           "function activated(event){if(!event.isTrusted){return;}var link='';"
           "try{var t=event.target;var a=t&&t.closest?t.closest('a[href],area[href]'):null;"
           "if(a&&typeof a.href==='string'){link=a.href;}}catch(e){}"
           "try{window.webkit.messageHandlers." +
           std::string(activationHandler) +
           ".postMessage(sender()+link);}catch(e){}}"
           "addEventListener('click',activated,true);addEventListener('auxclick',activated,true);"
           "addEventListener('keydown',function(event){if(event.key==='Enter'){activated(event);}},true);})();";
}
} // namespace kesp::Graphics::webkit
