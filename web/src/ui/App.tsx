import type { PageController } from "../app/controller";
import { AccountView } from "./Account";
import { Banners } from "./Banners";
import { Catalogue } from "./Catalogue";
import { Messages } from "./Messages";
import { TopStrip } from "./TopStrip";
import { usePage } from "./use_page";

export function App({ controller }: { controller: PageController })
{
    const state = usePage(controller);
    return (
        <div class="page">
            <TopStrip state={state} controller={controller} />
            <Banners state={state} controller={controller} />
            <main class="content">
                {state.view === "catalogue"
                    ? <Catalogue state={state} controller={controller} />
                    : <AccountView state={state} controller={controller} />}
            </main>
            <Messages state={state} controller={controller} />
        </div>
    );
}
