#!/usr/bin/env python3
"""Writes a program's manual page from its own --help and --version.

    manpage.py PROGRAM NAME SUMMARY SEE_ALSO OUT

PROGRAM is the built binary, NAME the name the page is for, SUMMARY the
one-line description of the NAME section, SEE_ALSO a comma-separated list of
pages such as "orvexa-cli(1)". The help is read in the layout both programs
print (Qt's QCommandLineParser layout):

    Usage: NAME ...
    description, one paragraph a line

    Options:
      -h, --help     what it does
                     continued here

A "Commands:" list is expanded: each command's own --help (PROGRAM COMMAND
--help) becomes a subsection of COMMANDS, so the page holds every option of
every command and cannot drift from the program. The date is taken from
SOURCE_DATE_EPOCH when set (package builds), so the page is reproducible.
"""

import datetime
import os
import re
import subprocess
import sys

SECTION_NAMES = {"Options": "OPTIONS", "Arguments": "ARGUMENTS", "Commands": "COMMANDS"}


def run(args):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=60)
    if done.returncode != 0:
        sys.exit("manpage.py: '%s' exited with %d: %s" % (" ".join(args), done.returncode, done.stderr.strip()))
    if not done.stdout.strip():
        sys.exit("manpage.py: '%s' printed nothing" % " ".join(args))
    return done.stdout


def escape(text):
    """Text for a roff line: backslashes kept, option dashes as minus signs."""
    text = text.replace("\\", "\\e")
    # An option's dashes, its inner ones too, are minus signs, so that the
    # option copied from the page is the option.
    text = re.sub(r"(?<![\w-])--?\w[\w-]*", lambda m: m.group(0).replace("-", "\\-"), text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def term(text):
    """A list entry's term: options and words in bold, <placeholders> in italics."""
    parts = re.split(r"(<[^>]*>|[A-Z][A-Z_]*(?:\.\.\.)?(?=$|[ ,|\]]))", text)
    out = []
    for part in parts:
        if not part:
            continue
        if part.startswith("<") or re.fullmatch(r"[A-Z][A-Z_]*(\.\.\.)?", part):
            out.append("\\fI" + escape(part) + "\\fR")
        else:
            out.append("\\fB" + escape(part) + "\\fR")
    return "".join(out)


def parse(help_text):
    """Splits the help into its usage, description paragraphs and lists.

    Returns (usage, blocks) where each block is ("text", paragraph) or
    ("list", header, [(term, description), ...])."""
    lines = help_text.rstrip("\n").split("\n")
    if not lines or not lines[0].startswith("Usage: "):
        sys.exit("manpage.py: the help does not start with 'Usage: '")
    usage = lines[0][len("Usage: "):]
    blocks = []
    current = None  # the list being read
    for line in lines[1:]:
        if not line.strip():
            current = None
            continue
        header = re.fullmatch(r"(\S.*):", line)
        if header and not line.startswith(" "):
            current = ("list", header.group(1), [])
            blocks.append(current)
            continue
        if current is not None:
            entry = re.match(r"  (\S.*?)(?:\s{2,}(\S.*))?$", line)
            if entry and not line.startswith("   "):
                current[2].append([entry.group(1), entry.group(2) or ""])
            elif current[2]:
                current[2][-1][1] = (current[2][-1][1] + " " + line.strip()).strip()
            continue
        blocks.append(("text", line.strip()))
    return usage, blocks


def render_blocks(blocks, out, top_level):
    for block in blocks:
        if block[0] == "text":
            out.append(".PP")
            out.append(escape(block[1]))
            continue
        _, header, entries = block
        if top_level:
            out.append(".SH " + SECTION_NAMES.get(header, escape(header.upper())))
        else:
            out.append(".PP")
            out.append("\\fI" + escape(header) + ":\\fR")
        for name, description in entries:
            out.append(".TP")
            out.append(term(name))
            out.append(escape(description))


def synopsis(usage):
    program, _, rest = usage.partition(" ")
    return [".B " + escape(program), escape(rest)] if rest else [".B " + escape(program)]


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    program, name, summary, see_also, out_path = sys.argv[1:]
    version = run([program, "--version"]).split("\n")[0].strip()
    usage, blocks = parse(run([program, "--help"]))

    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else datetime.datetime.now(
        datetime.timezone.utc)

    out = ['.\\" Made by cmake/manpage.py from "%s --help"; edits are lost at the next build.' % name,
           '.TH %s 1 "%s" "%s" "User Commands"' % (escape(name.upper()), when.strftime("%Y-%m-%d"), escape(version)),
           ".SH NAME", "%s \\- %s" % (escape(name), escape(summary)),
           ".SH SYNOPSIS"]
    out += synopsis(usage)

    # Text before the first list describes the program; text after a list
    # stays with that list.
    leading = []
    for block in blocks:
        if block[0] != "text":
            break
        leading.append(block)
    rest = blocks[len(leading):]
    if leading:
        out.append(".SH DESCRIPTION")
        for block in leading:
            out.append(escape(block[1]))
            out.append(".PP")
        out.pop()

    for block in rest:
        if block[0] == "list" and block[1] == "Commands":
            out.append(".SH COMMANDS")
            for command, command_summary in block[2]:
                command_usage, command_blocks = parse(run([program, command, "--help"]))
                out.append(".SS " + escape(command))
                out += synopsis(command_usage)
                render_blocks(command_blocks, out, top_level=False)
        else:
            render_blocks([block], out, top_level=True)

    if see_also:
        out.append(".SH SEE ALSO")
        pages = []
        for page in see_also.split(","):
            m = re.fullmatch(r"\s*([\w.-]+)\((\w+)\)\s*", page)
            if not m:
                sys.exit("manpage.py: '%s' is not a page such as orvexa(1)" % page)
            pages.append("\\fB%s\\fR(%s)" % (escape(m.group(1)), m.group(2)))
        out.append(",\n".join(pages))

    with open(out_path + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    os.replace(out_path + ".tmp", out_path)


if __name__ == "__main__":
    main()
