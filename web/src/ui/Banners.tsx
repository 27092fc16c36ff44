import type { PageController, PageState } from "../app/controller";

const hubUpdateTexts: Record<string, string> = {
    checking: "Checking for updates…",
    downloading: "Downloading an update to Ostrel…",
    restarting: "Restarting Ostrel to finish the update…",
    failed: "Ostrel could not update itself. It will try again later.",
};

const manualPhaseTexts: Record<string, string> = {
    downloading: "Downloading the installer…",
    launching: "Opening the installer…",
};

export function Banners({ state, controller }: { state: PageState; controller: PageController })
{
    const hub = state.hub;
    const hubUpdate = hub?.hubUpdate ?? "idle";
    const manual = hub?.manualUpdate;
    const perma = state.messages.find((shown) => shown.content.surface === "PermaBanner");
    return (
        <div class="banners">
            {state.osNotice && (
                <div class="banner notice" data-banner="os">
                    <img src="./assets/warning.png" alt="" width={20} height={20} />
                    <span>This version of your system is no longer supported. Some apps may not run.</span>
                </div>
            )}
            {state.auth.status === "Offline" && (
                <div class="banner notice" data-banner="offline">
                    <img src="./assets/offline.png" alt="" width={20} height={20} />
                    <span>You appear to be offline. Your account will sync when the connection is back.</span>
                    <button onClick={() => controller.retrySession()}>Retry</button>
                </div>
            )}
            {hubUpdate !== "idle" && hubUpdateTexts[hubUpdate] && (
                <div class={hubUpdate === "failed" ? "banner error" : "banner info"} data-banner="hub-update">
                    <span>{hubUpdateTexts[hubUpdate]}</span>
                </div>
            )}
            {manual?.required && (
                <div class="banner manual" data-banner="manual-update">
                    <img src="./assets/globe.png" alt="" width={28} height={28} />
                    <div class="banner-text">
                        <strong>{manual.headline}</strong>
                        {manual.phase === "failed"
                            ? <span class="error-text">{manual.error}</span>
                            : <span>{manualPhaseTexts[manual.phase] ?? "Install the new version to keep using Ostrel."}</span>}
                    </div>
                    {(manual.phase === "idle" || manual.phase === "failed") && (
                        <button class="primary" onClick={() => controller.runInstallerUpdate()}>
                            {manual.phase === "failed" ? "Try again" : "Install update"}
                        </button>
                    )}
                </div>
            )}
            {perma && perma.content.surface === "PermaBanner" && (
                <div class="banner perma" data-banner="message" data-message-id={perma.message.meta.id}>
                    <span>{perma.content.message}</span>
                    {state.simulated && <SimulatedBadge />}
                </div>
            )}
        </div>
    );
}

export function SimulatedBadge()
{
    return (
        <span class="simulated" title="Test message">
            <img src="./assets/badge-simulated.png" alt="" width={14} height={14} />
            Simulated
        </span>
    );
}
