import { render } from "preact";
import { makeHubClient, type KespGlobal } from "./api/catalogue";
import { PageController } from "./app/controller";
import { App } from "./ui/App";
import "./styles/fonts.css";
import "./styles/page.css";

declare global
{
    interface Window { kesp?: KespGlobal }
}

const root = document.getElementById("app")!;
if (window.kesp === undefined) {
    root.textContent = "This page runs inside Ostrel.";
} else {
    const controller = new PageController(makeHubClient(window.kesp));
    render(<App controller={controller} />, root);
    controller.start();
}
