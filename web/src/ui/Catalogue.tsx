import type { PageController, PageState } from "../app/controller";
import type { HubOperation, HubProduct } from "../api/records";
import { cardActionFor, cardActivityFor, displayNameFor, formatDate, formatSize, sortProducts, type CardAction } from "../model/catalogue";

const actionLabels: Record<CardAction, string> = {
    install: "Install",
    update: "Update",
    open: "Open",
    repair: "Repair",
    unavailable: "Unavailable",
};

const badges: Partial<Record<CardAction, string>> = {
    install: "./assets/badge-new.png",
    update: "./assets/badge-update.png",
    open: "./assets/badge-installed.png",
    repair: "./assets/badge-repair.png",
};

export function Catalogue({ state, controller }: { state: PageState; controller: PageController })
{
    if (state.hub === null)
        return <p class="placeholder">Loading the catalogue…</p>;
    const products = sortProducts(state.hub.products, state.sortOrder);
    return (
        <section class="catalogue">
            <div class="catalogue-head">
                <h1>Apps</h1>
                <label class="sort">
                    Sort by
                    <select value={state.sortOrder} onChange={(event) =>
                        void controller.setSortOrder((event.currentTarget as HTMLSelectElement).value === "recent" ? "recent" : "name")}>
                        <option value="name">Name</option>
                        <option value="recent">Newest</option>
                    </select>
                </label>
                {state.sortOrderNotSaved && <span class="note" data-note="sort">Not saved: this order lasts until Ostrel restarts.</span>}
            </div>
            {products.length === 0
                ? <p class="placeholder">No apps are available for this computer yet.</p>
                : (
                    <ul class="cards" onMouseLeave={() => controller.hovered(null)}>
                        {products.map((product) =>
                            <Card key={product.id} product={product} operation={state.hub!.operation} controller={controller} />)}
                    </ul>
                )}
        </section>
    );
}

function Card({ product, operation, controller }: { product: HubProduct; operation: HubOperation; controller: PageController })
{
    const action = cardActionFor(product);
    const activity = cardActivityFor(product, operation);
    const installed = product.state === "installed";
    const badge = badges[action];
    const onAct = (event: MouseEvent) =>
    {
        const card = (event.currentTarget as HTMLElement).closest(".card");
        const icon = card?.querySelector(".icon")?.getBoundingClientRect();
        const centre = icon ? { x: icon.left + icon.width / 2, y: icon.top + icon.height / 2 } : { x: 0, y: 0 };
        controller.act(product, centre, { width: window.innerWidth, height: window.innerHeight });
    };
    return (
        <li class={`card ${activity.kind}`} data-product={product.id} onMouseEnter={() => controller.hovered(product.id)}>
            <div class="icon" aria-hidden="true">
                <span>{displayNameFor(product.id).slice(0, 1)}</span>
                {badge && <img class="badge" src={badge} alt="" width={18} height={18} />}
            </div>
            <div class="card-body">
                <h2>{displayNameFor(product.id)}</h2>
                <p class="facts">
                    {installed && product.version !== product.availableVersion && product.availableVersion !== ""
                        ? <span data-fact="version">{product.version} → {product.availableVersion}</span>
                        : <span data-fact="version">{product.version || product.availableVersion}</span>}
                    {formatSize(product.sizeBytes) && <span data-fact="size">{formatSize(product.sizeBytes)}</span>}
                    {formatDate(product.publishedAt) && <span data-fact="date">{formatDate(product.publishedAt)}</span>}
                </p>
                {action === "repair" && (
                    <p class="missing">Missing: {product.missingPlugins.join(", ")}</p>
                )}
                {activity.kind === "busy" && (
                    <div class="progress" role="progressbar" aria-label={activity.label}>
                        <span class={`bar ${activity.phase}`} />
                        <span class="progress-label">{activity.label}</span>
                    </div>
                )}
                {activity.kind === "failed" && (
                    <div class="failure" role="alert">
                        <img src="./assets/error.png" alt="" width={16} height={16} />
                        <div>
                            <strong class="failure-error">{activity.error}</strong>
                            {activity.hint && <span class="failure-hint">{activity.hint}</span>}
                        </div>
                    </div>
                )}
            </div>
            <div class="card-actions">
                {activity.kind === "failed" && activity.action === "checkForUpdates" && (
                    <button class="primary" data-action="refresh" onClick={() => void controller.refreshCatalog()}>Check for updates</button>
                )}
                {activity.kind === "failed" && activity.action === "retry" && (
                    <button class="primary" data-action="retry" onClick={() => controller.install(product.id)}>Retry</button>
                )}
                {activity.kind === "none" && (
                    <button class={action === "open" ? "primary" : "secondary"} data-action={action}
                        disabled={action === "unavailable"} onClick={onAct}>
                        {actionLabels[action]}
                    </button>
                )}
            </div>
        </li>
    );
}
