import type { PageController, PageState } from "../app/controller";
import { helpUrl, termsUrl } from "../app/controller";

// The strip is the window's drag region; its controls opt out. The host draws the window buttons at the
// top left, so the strip leaves that corner free.
export function TopStrip({ state, controller }: { state: PageState; controller: PageController })
{
    const signedIn = state.auth.status === "Authenticated";
    return (
        <header class="top-strip">
            <span class="brand">Ostrel</span>
            <nav class="tabs">
                <button class={state.view === "catalogue" ? "tab active" : "tab"} onClick={() => controller.show("catalogue")}>Apps</button>
                <button class={state.view === "account" ? "tab active" : "tab"} onClick={() => controller.show("account")}>
                    {signedIn ? state.auth.handle || "Account" : "Account"}
                </button>
            </nav>
            <span class="spacer" />
            <button class="link" onClick={() => void controller.checkForUpdates()} disabled={state.checkingForUpdates}>
                {state.checkingForUpdates ? "Checking…" : "Check for updates"}
            </button>
            <button class="link" onClick={() => controller.openExternal(helpUrl)}>Help</button>
            <button class="link" onClick={() => controller.openExternal(termsUrl)}>Terms</button>
            {state.version && <span class="version" title={`build ${state.version.build}`}>{state.version.version}</span>}
        </header>
    );
}
