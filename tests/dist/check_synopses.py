"""Every option `tunnel-host --help` lists appears in each written synopsis.

The options come from the program's own help, so an option added there and
forgotten in a synopsis fails here.

Usage: check_synopses.py TUNNEL_HOST FILE...   (Markdown or scdoc files)
"""
import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z][a-z-]*")


def help_options(program):
    text = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30,
                          check=True).stdout
    # The option list: lines that begin, two spaces in, with the option itself.
    options = {m.group(1) for m in re.finditer(r"^  (?:-\w, )?(--[a-z][a-z-]*)", text, re.M)}
    options.discard("--help")
    return options


def synopsis(path):
    """The synopsis block of a file: scdoc's SYNOPSIS section, or the first
    indented block of a Markdown file that begins with `tunnel-host [`."""
    lines = open(path, encoding="utf-8").read().splitlines()
    if path.endswith(".scd"):
        start = lines.index("# SYNOPSIS") + 1
        end = next(i for i in range(start, len(lines)) if lines[i].startswith("# "))
        return "\n".join(lines[start:end])
    for i, line in enumerate(lines):
        if re.match(r"^ {4,}tunnel-host \[", line):
            block = []
            for following in lines[i:]:
                if not following.startswith("    "):
                    break
                block.append(following)
            return "\n".join(block)
    return ""


def main():
    program, files = sys.argv[1], sys.argv[2:]
    expected = help_options(program)
    if not expected:
        print(f"no options found in `{program} --help`")
        return 1
    failed = False
    for path in files:
        text = synopsis(path)
        missing = sorted(expected - set(OPTION.findall(text)))
        if not text:
            print(f"{path}: no synopsis found")
            failed = True
        elif missing:
            print(f"{path}: the synopsis lacks {', '.join(missing)}, which --help lists")
            failed = True
    if not failed:
        print(f"{len(files)} synopses name every option of --help: {', '.join(sorted(expected))}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
