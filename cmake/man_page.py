#!/usr/bin/python3
"""Writes a man page from its template in docs/man/, through pandoc.

The template is Markdown with directives in HTML comments, each on a line of its own,
replaced by text taken from where it is kept, so that the page says what the program
and the docs say:

  <!-- help PROGRAM SECTION [ARG...] -->  the entries of SECTION (Options, Positionals,
                                          "Exit codes", ...) of `PROGRAM ARG... --help`
  <!-- subcommands PROGRAM [ARG...] -->   for each subcommand SUB of `PROGRAM --help`,
                                          a heading, its text and its options, from
                                          `PROGRAM ARG... SUB --help`
  <!-- include FILE HEADING -->           the body of that section of FILE (a page of
                                          docs/), its sub-sections as level-2 headings

PROGRAM is a name given with --program NAME=PATH. @VERSION@ and @DATE@ are replaced.
The Markdown given to pandoc is kept beside the page (OUTPUT.md).

  man_page.py TEMPLATE OUTPUT --source DIR --version V --date D [--pandoc PANDOC]
              [--program NAME=PATH]...
"""
import argparse
import re
import shlex
import subprocess
import sys

# CLI11 writes an entry's name in a column this wide, its description after it.
COLUMN = 30
ENTRY_SECTIONS = ("Positionals", "Options", "Subcommands")


def escape(text):
    """Markdown text taken literally: every ASCII punctuation character escaped."""
    return re.sub(r"([!-/:-@\[-`{-~])", r"\\\1", text)


def run_help(path, args):
    result = subprocess.run([path, *args, "--help"], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"man_page.py: {path} {' '.join(args)} --help exited with {result.returncode}: "
                 f"{result.stderr.strip()}")
    return result.stdout


def parse_help(text):
    """CLI11's help text: (leading prose lines, usage, {section: [(name, [lines])]})."""
    lines = text.rstrip("\n").split("\n")
    lead, usage, sections, current = [], "", {}, None
    for index, line in enumerate(lines):
        header = re.match(r"^(\S[^:]*):\s*$", line)
        if header:
            current = header.group(1)
            sections[current] = []
            continue
        if current is None:
            if line.startswith("Usage: "):
                usage = line[len("Usage: "):]
            elif line.strip():
                lead.append(line)
            continue
        entries = sections[current]
        if not line.strip():
            continue
        if current in ENTRY_SECTIONS:
            if re.match(r"^  \S", line):
                # The name is padded to the column and the description follows; a
                # name too long for the column is alone on its line, its
                # description on the next. A name that ends one space before the
                # column reads like a long one: its description follows on the
                # same line only when the next line is no continuation.
                head = line[:COLUMN]
                following = lines[index + 1] if index + 1 < len(lines) else ""
                padded = re.match(r"^  \S.*\S  +$", head) is not None
                one_space = head.endswith(" ") and not following.startswith(" " * COLUMN)
                if len(line) > COLUMN and line[COLUMN] != " " and (padded or one_space):
                    entries.append((head.strip(), [line[COLUMN:]]))
                else:
                    entries.append((line.strip(), []))
            elif entries:
                # Lines at the column continue the description; lines indented
                # further are examples, kept as they are.
                rest = line[COLUMN:] if line.startswith(" " * COLUMN) else line.strip()
                entries[-1][1].append(rest)
            else:
                sys.exit(f"man_page.py: a line outside any entry of {current}: {line!r}")
        else:
            entry = re.match(r"^  (\S+)\s{2,}(.*)$", line)
            if entry:
                entries.append((entry.group(1), [entry.group(2)]))
            elif entries and line.startswith("   "):
                entries[-1][1].append(line.strip())
            else:
                entries.append(("", [line.strip()]))
    return lead, usage, sections


def description(lines, indent):
    """Prose lines joined into a paragraph; lines indented (examples) as a code block."""
    out, prose, code = [], [], []

    def flush():
        if prose:
            out.append(indent + escape(" ".join(prose)))
            out.append("")
            prose.clear()
        if code:
            out.append(indent + "```")
            out.extend(indent + line for line in code)
            out.append(indent + "```")
            out.append("")
            code.clear()

    for line in lines:
        if line.startswith(" "):
            if prose:
                flush()
            code.append(line.strip())
        else:
            if code:
                flush()
            prose.append(line.strip())
    flush()
    return out


def entry_term(name, section):
    # A name cut inside its type (CLI11's column read wrong) leaves a bracket open.
    for opening, closing in ("[]", "{}", "()"):
        if name.count(opening) != name.count(closing):
            sys.exit(f"man_page.py: an entry's name read wrong from --help: {name!r}")
    if section == "Options":
        flags, _, kind = name.partition(" ")
        names = ", ".join(f"**{escape(flag)}**" for flag in flags.split(","))
        if not all(flag.startswith("-") for flag in flags.split(",")):
            sys.exit(f"man_page.py: an option entry that is not an option: {name!r}")
        # A choice that CLI11 shows with its spellings mapped ("value in
        # {gray->grey,...} OR {...}") reads as its values.
        kind = re.sub(r"value in \{[^}]*\} OR ", "", kind)
        return names + (f" *{escape(kind)}*" if kind else "")
    word, _, kind = name.partition(" ")
    return f"**{escape(word)}**" + (f" *{escape(kind)}*" if kind else "")


def definition_list(entries, section, skip_help=False):
    out = []
    for name, lines in entries:
        if skip_help and name.startswith("-h,--help"):
            continue
        if not name:
            out.extend(description(lines, ""))
            continue
        out.append(entry_term(name, section))
        body = description(lines, "    ") or ["    "]
        body[0] = ":   " + body[0][4:]
        out.extend(body)
    return out


def help_section(programs, words):
    name, section, *args = words
    _, _, sections = parse_help(run_help(programs[name], args))
    if section not in sections:
        sys.exit(f"man_page.py: {name} {' '.join(args)} --help has no section {section}")
    return definition_list(sections[section], section)


def subcommands(programs, words):
    name, *args = words
    path = programs[name]
    _, _, sections = parse_help(run_help(path, []))
    out = []
    for sub, _ in sections.get("Subcommands", []):
        lead, usage, sub_sections = parse_help(run_help(path, [*args, sub]))
        out.append(f"## {sub}")
        out.append("")
        out.extend(description(lead, ""))
        usage = re.sub(r"^\S*/", "", usage)  # the program as named, not its build path
        out.append(f"**{escape(usage.split(' ')[0])}** {escape(' '.join(args))} "
                   f"**{escape(sub)}** {escape(' '.join(usage.split(' ')[2:]))}")
        out.append("")
        for section in ("Positionals", "Options"):
            if any(not entry[0].startswith("-h,--help") for entry in sub_sections.get(section, [])):
                out.extend(definition_list(sub_sections[section], section, skip_help=True))
    return out


def include(source, words):
    file, heading = words
    text = open(f"{source}/{file}", encoding="utf-8").read().split("\n")
    out, level, fenced = [], None, False
    for line in text:
        if line.startswith("```"):
            fenced = not fenced
        match = None if fenced else re.match(r"^(#+) (.*)$", line)
        if level is None:
            if match and match.group(2).strip() == heading:
                level = len(match.group(1))
            continue
        if match and len(match.group(1)) <= level:
            break
        if match:
            line = "#" * (len(match.group(1)) - level + 1) + " " + match.group(2)
        out.append(line)
    if level is None:
        sys.exit(f"man_page.py: {file} has no section {heading!r}")
    # A link to another page of the sources reads as its text.
    return [re.sub(r"\[([^\]]*)\]\((?!https?:)[^)]*\)", r"\1", line) for line in out]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("template")
    parser.add_argument("output")
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--pandoc", default="pandoc")
    options = parser.parse_args()
    programs = dict(entry.split("=", 1) for entry in options.program)

    out = []
    for line in open(options.template, encoding="utf-8").read().split("\n"):
        directive = re.match(r"^<!-- (help|subcommands|include) (.*) -->$", line)
        if not directive:
            out.append(line.replace("@VERSION@", options.version).replace("@DATE@", options.date))
            continue
        kind, words = directive.group(1), shlex.split(directive.group(2))
        if kind == "help":
            out.extend(help_section(programs, words))
        elif kind == "subcommands":
            out.extend(subcommands(programs, words))
        else:
            out.extend(include(options.source, words))
    markdown = "\n".join(out) + "\n"
    with open(options.output + ".md", "w", encoding="utf-8") as file:
        file.write(markdown)
    result = subprocess.run([options.pandoc, "--standalone", "--from", "markdown-smart", "--to", "man"],
                            input=markdown, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"man_page.py: pandoc: {result.stderr.strip()}")
    with open(options.output, "w", encoding="utf-8") as file:
        file.write(fit_tables(result.stdout))


def fit_tables(roff):
    """pandoc gives a table of wrapped columns 70 ens in all, which with the gaps of
    3 ens between its columns is wider than the 71 ens that man's 80 columns leave
    beside the indent: the columns are narrowed to fit."""
    def fit(match):
        widths = [float(w) for w in re.findall(r"lw\(([0-9.]+)n\)", match.group(0))]
        scale = min(1.0, (70.0 - 3 * (len(widths) - 1)) / sum(widths))
        return " ".join(f"lw({w * scale:.1f}n)" for w in widths) + "."
    return re.sub(r"^(?:lw\([0-9.]+n\) ?)+\.$", fit, roff, flags=re.M)


if __name__ == "__main__":
    main()
