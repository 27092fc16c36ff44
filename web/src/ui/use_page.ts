import { useEffect, useState } from "preact/hooks";
import type { PageController, PageState } from "../app/controller";

// Re-renders the component whenever the controller publishes a new state.
export function usePage(controller: PageController): PageState
{
    const [state, setState] = useState(controller.state);
    useEffect(() =>
    {
        setState(controller.state);
        return controller.subscribe(() => setState(controller.state));
    }, [controller]);
    return state;
}
