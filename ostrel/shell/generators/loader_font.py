# Makes the loader's font: a monospace face renamed so that its family and PostScript name are
# "ABCDiatypeMono-Regular", the name the loader's overlay asks the text system for. The timestamps of the
# source are kept, so the same source gives the same bytes.
#
#   python3 loader_font.py JetBrainsMono-Regular.ttf ABCDiatypeMono-Regular.otf
import sys

from fontTools.ttLib import TTFont

NAME = "ABCDiatypeMono-Regular"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: loader_font.py <source font> <output font>")
    font = TTFont(sys.argv[1], recalcTimestamp=False)
    names = font["name"]
    # Family, unique id, full name, PostScript name and the typographic family all carry the one name;
    # the subfamily stays "Regular".
    for record in list(names.names):
        if record.nameID in (16, 17, 21, 22):
            names.removeNames(nameID=record.nameID)
    for name_id in (1, 3, 4, 6):
        names.setName(NAME, name_id, 3, 1, 0x409)
        names.setName(NAME, name_id, 1, 0, 0)
    if "CFF " in font:
        font["CFF "].cff.fontNames = [NAME]
    font.save(sys.argv[2])


if __name__ == "__main__":
    main()
