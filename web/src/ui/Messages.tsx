import type { PageController, PageState } from "../app/controller";
import { SimulatedBadge } from "./Banners";

// Overlays and toasts; the permanent banner sits with the other banners. Every text is remote and is
// rendered as text.
export function Messages({ state, controller }: { state: PageState; controller: PageController })
{
    const overlay = state.messages.find((shown) => shown.content.surface === "Overlay");
    const toast = state.messages.find((shown) => shown.content.surface === "ToastBanner");
    return (
        <>
            {overlay && overlay.content.surface === "Overlay" && (
                <div class="modal-backdrop">
                    <div class="modal" role="dialog" aria-modal="true" data-message-id={overlay.message.meta.id}>
                        <button class="close" aria-label="Close" onClick={() => controller.closeMessage(overlay.message.meta.id)}>×</button>
                        {state.simulated && <SimulatedBadge />}
                        <h2>{overlay.content.title}</h2>
                        <p>{overlay.content.copy}</p>
                        <button class="primary" data-action="cta" onClick={() => controller.messageCallToAction(overlay.message.meta.id)}>
                            {overlay.content.cta.label}
                        </button>
                    </div>
                </div>
            )}
            {toast && toast.content.surface === "ToastBanner" && (
                <div class="toast" role="status" data-message-id={toast.message.meta.id}>
                    {state.simulated && <SimulatedBadge />}
                    <span>{toast.content.message}</span>
                    <button class="primary" data-action="cta" onClick={() => controller.messageCallToAction(toast.message.meta.id)}>
                        {toast.content.cta.label}
                    </button>
                    <button class="close" aria-label="Close" onClick={() => controller.closeMessage(toast.message.meta.id)}>×</button>
                </div>
            )}
        </>
    );
}
