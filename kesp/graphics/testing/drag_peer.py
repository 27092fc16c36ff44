#!/usr/bin/python3
# A second X client for drag-and-drop tests: a plain GTK window at a given place that either offers the
# given URIs as text/uri-list when dragged from ("source") or prints what is dropped on it ("target").
# It prints "ready" once shown, then one line per drag event.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(*words):
    print(*words, flush=True)


def main():
    mode, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    uris = sys.argv[4:]
    window = Gtk.Window(title="drag peer")
    window.set_default_size(200, 150)
    window.move(x, y)
    area = Gtk.EventBox()
    window.add(area)
    targets = [Gtk.TargetEntry.new("text/uri-list", 0, 0)]
    if mode == "source":
        area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)
        area.connect("drag-begin", lambda *_: say("begin"))
        area.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
        area.connect("drag-end", lambda *_: say("end"))
    else:
        area.drag_dest_set(Gtk.DestDefaults.ALL, targets, Gdk.DragAction.COPY)
        seen = []

        def motion(*_):
            if not seen:
                seen.append(True)
                # The answer to the drag is sent before the release the test makes after reading this.
                Gdk.Display.get_default().sync()
                say("motion")
            return False

        area.connect("drag-motion", motion)
        area.connect("drag-data-received",
                     lambda _w, _c, _x, _y, data, _i, _t: say("dropped", *data.get_uris()))
    window.connect("map-event", lambda *_: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


main()
