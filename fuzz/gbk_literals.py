#!/usr/bin/env python3
"""Copies a C++ source with the texts of its narrow string and character literals in GBK.

clang takes no execution character set but UTF-8, so the fuzzing tree compiles the configuration
build from copies whose non-ASCII literal characters are written as octal escapes of their GBK
bytes: the same bytes the configuration build gets from GCC's -fexec-charset=GBK.
Usage: gbk_literals.py SOURCE DESTINATION
"""
import os
import sys


def convert(text):
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(text[i:j])
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(text[i:j])
            i = j
        elif c in "\"'":
            # A prefixed literal (u"", u8"", L"") keeps its characters: only narrow ones are GBK.
            prefixed = i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")
            j = i + 1
            body = []
            while j < n and text[j] != c:
                if text[j] == "\\":
                    body.append(text[j:j + 2])
                    j += 2
                    continue
                ch = text[j]
                if ord(ch) > 127 and not prefixed:
                    body.append("".join("\\%03o" % b for b in ch.encode("gbk")))
                else:
                    body.append(ch)
                j += 1
            out.append(c + "".join(body) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main():
    source, destination = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        text = convert(f.read())
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    # Leave an unchanged copy alone, so that make does not rebuild what depends on it.
    if os.path.exists(destination):
        with open(destination, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(destination, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
