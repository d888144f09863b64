#!/usr/bin/env python3
"""Writes src/services/data/chinese_name_prior.txt, the table of what Chinese
names look like that the roster recognizer decodes names with: surnames
(single and double) and given-name characters, each with a weight.

Sources (all with licences that allow redistribution):
  - Debian package friso-dict (Apache-2.0): lex-lname.lex (surnames, most
    frequent first), lex-dname-1.lex / lex-dname-2.lex (first and second
    characters of two-character given names) and lex-sname.lex (one-character
    given names), each ranked by frequency;
  - Debian package python3-jieba (Expat): dict.txt, the words tagged nr
    (person names) of a surname above and two given characters, whose
    given-name characters are counted;
  - npm package @faker-js/faker 10.6.0 (MIT): the zh_CN surnames and given
    names;
  - jieba's dict.txt again, its word frequencies: how often each character
    occurs in general text;
  - Debian package opencc (Apache-2.0), its t2s conversion: the characters
    that are traditional forms of other characters (媽 of 妈), which a list
    printed in simplified script does not hold. Needs the opencc command
    (apt-get install opencc).

Usage: make_name_prior.py [WORKDIR]   (fetches the packages with apt-get
download and npm pack into WORKDIR, a temporary folder by default).
"""
import collections
import os
import re
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "src", "services", "data", "chinese_name_prior.txt")
FAKER = "@faker-js/faker@10.6.0"
CJK = re.compile(r"^[\u4e00-\u9fff]+$")


def fetch(work):
    debs = os.path.join(work, "debs")
    os.makedirs(debs, exist_ok=True)
    subprocess.run(["apt-get", "download", "friso-dict", "python3-jieba"], cwd=debs, check=True)
    for deb in os.listdir(debs):
        if deb.endswith(".deb"):
            subprocess.run(["dpkg", "-x", os.path.join(debs, deb), os.path.join(work, "root")], check=True)
    subprocess.run(["npm", "pack", FAKER], cwd=work, check=True, stdout=subprocess.DEVNULL)
    tgz = [f for f in os.listdir(work) if f.endswith(".tgz")][0]
    with tarfile.open(os.path.join(work, tgz)) as t:
        t.extractall(os.path.join(work, "faker"))


# The weight of friso's single surname at `rank` (0: the most frequent).
def surname_weight(rank):
    if rank < 100:
        return 10000 / (rank + 5)
    return 10000 / 105 * (100 / rank) ** 3


DOUBLE_SURNAME = 20


def friso_surnames(lines):
    """friso's surnames in its order, mended: it lacks 金 and 肖, both among
    the sixty most common surnames, and holds 今, a rare one, where 金's
    frequency belongs. 金 takes 今's place, 肖 stands beside 萧 (the form its
    source wrote), and 今 goes to the end of the single surnames."""
    out = []
    for s in dict.fromkeys(lines):
        if s == "今":
            out.append("金")
        elif s == "萧":
            out += ["萧", "肖"]
        else:
            out.append(s)
    singles = [s for s in out if len(s) == 1 and s != "今"]
    return list(dict.fromkeys(singles + ["今"] + [s for s in out if len(s) != 1]))
# The weight of a given-name character that only jieba's nr words hold (in
# two of them at least).
JIEBA_ONLY = 2


def lex(path):
    with open(path, encoding="utf-8") as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def faker_lists(work):
    dist = os.path.join(work, "faker", "package", "dist")
    js = [f for f in os.listdir(dist) if f.startswith("zh_CN-") and f.endswith(".js")][0]
    text = open(os.path.join(dist, js), encoding="utf-8").read()

    def lists(key):
        block = re.search(key + r":\{([^}]*)\}", text).group(1)
        out = []
        for part in re.findall(r"`([^`]*)`", block):
            out += [w for w in part.split(".") if CJK.match(w)]
        return out

    return lists("last_name"), lists("first_name")


def text_counts(jieba):
    """How often each character occurs in general text: jieba's word
    frequencies summed over the characters of its words."""
    counts = collections.Counter()
    with open(jieba, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and CJK.match(parts[0]) and parts[1].isdigit():
                for c in parts[0]:
                    counts[c] += int(parts[1])
    return counts


def traditional_forms(known):
    """The ideographs U+4E00-U+9FFF that opencc's t2s turns into another
    character, leaving out those the name tables hold."""
    chars = [chr(c) for c in range(0x4E00, 0xA000)]
    out = subprocess.run(["opencc", "-c", "t2s.json"], input="\n".join(chars) + "\n",
                         capture_output=True, text=True, check=True).stdout.split("\n")
    return [c for c, s in zip(chars, out) if s and s != c and c not in known]


def main():
    work = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="name-prior-")
    if not os.path.isdir(os.path.join(work, "root")):
        fetch(work)
    friso = os.path.join(work, "root", "usr", "share", "friso", "dict", "UTF-8")
    jieba = os.path.join(work, "root", "usr", "lib", "python3", "dist-packages", "jieba", "dict.txt")

    # Surnames: friso ranks its single surnames by frequency. Over the first
    # hundred (most of the people) frequency falls about as 1/rank; beyond
    # them far faster: the surnames at rank 300-500 are each held by some
    # thousandths of a percent, a hundred to a thousand times fewer people
    # than the first ones, so the weight falls there with the cube of the
    # rank. The double surnames stand apart at the end of friso's list, not
    # ranked: each weighs as a single surname near rank 170 (欧阳 more common,
    # 令狐 less). Faker's zh_CN list holds common surnames: it adds as much.
    surnames = collections.Counter()
    rank = 0
    for s in friso_surnames(lex(os.path.join(friso, "lex-lname.lex"))):
        if not CJK.match(s) or len(s) > 2:
            continue
        if len(s) == 2:
            surnames[s] += DOUBLE_SURNAME
            continue
        surnames[s] += max(1, round(surname_weight(rank)))
        rank += 1
    faker_surnames, faker_given = faker_lists(work)
    for s in faker_surnames:
        if len(s) <= 2:
            surnames[s] += DOUBLE_SURNAME

    # Given-name characters.
    given = collections.Counter()
    for name in ("lex-dname-1.lex", "lex-dname-2.lex", "lex-sname.lex"):
        for rank, c in enumerate(lex(os.path.join(friso, name))):
            if len(c) == 1 and CJK.match(c):
                given[c] += round(2000 / (rank + 20))
    # Kinship and forms of address that follow a surname as a name would
    # (王妈妈, 李大爷, 张先生): no given names.
    titles = set("妈爸奶爷婶嫂姨叔伯婆舅姥哥姐")
    title_words = {"先生", "夫人", "大人", "小姐", "太太", "公子", "将军", "皇后", "太后", "老板",
                   "师傅", "师兄", "师弟", "长老", "兄弟", "二人", "大侠", "姑娘", "相公", "大夫",
                   "公公", "皇帝", "老儿", "太公", "太监", "丞相", "家庄", "家村", "家湾"}
    single = {s for s in surnames if len(s) == 1}
    double = {s for s in surnames if len(s) == 2}
    # jieba's nr words mix names of people today with transliterated foreign
    # names (詹姆斯, 丘吉尔), names of streets (万寿路) and figures of history
    # and fiction; counted as they come they made 尔, 斯 and 路 common
    # characters of given names. A word counts in full only when both its
    # given characters are ones the ranked lists or faker's given names hold:
    # it then tells how often such a character is chosen. A character that
    # only jieba's words hold (嫣 of 王语嫣, but also 姆 of 詹姆斯) is known to
    # stand in names, no more: it weighs as a character seen in a name or two.
    name_characters = set(given) | {c for name in faker_given for c in name}
    jieba_only = collections.Counter()
    with open(jieba, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3 or parts[2] != "nr" or not CJK.match(parts[0]):
                continue
            # Full names only (a surname and two given characters): two
            # characters after a surname are as often a title or a foreign
            # name (王妈, 汤姆) as a given name. Each name counts once.
            w = parts[0]
            if len(w) == 4 and w[:2] in double:
                rest = w[2:]
            elif len(w) == 3 and w[0] in single:
                rest = w[1:]
            else:
                continue
            if rest in title_words or any(c in titles for c in rest):
                continue
            if any(c not in name_characters for c in rest):
                for c in rest:
                    if c not in name_characters:
                        jieba_only[c] += 1
                continue
            for c in rest:
                given[c] += 1
    for c, count in jieba_only.items():
        if count >= 2:
            given[c] += JIEBA_ONLY
    for name in faker_given:
        for c in name:
            given[c] += 40

    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as out:
        out.write(
            "# What Chinese names look like, for decoding recognised names.\n"
            "# Written by tools/names/make_name_prior.py from:\n"
            "#   Debian friso-dict 1.6.4 (Apache-2.0, (c) 2010-2021 lionsoul): lex-lname,\n"
            "#     lex-dname-1, lex-dname-2, lex-sname (ranked lists);\n"
            "#   Debian python3-jieba 0.42.1 (Expat, (c) 2012-2017 Sun Junyi): dict.txt,\n"
            "#     words tagged nr (person names) of a surname and two characters\n"
            "#     that the other lists know as characters of given names, forms of\n"
            "#     address (王妈妈, 李先生) left out;\n"
            "#   npm @faker-js/faker 10.6.0 (MIT, (c) 2022-2025 Faker): zh_CN surnames\n"
            "#     and given names;\n"
            "#   Debian opencc 1.1.6 (Apache-2.0): t2s, the traditional forms of\n"
            "#     characters.\n"
            "# Lines: S <surname> <weight> (one or two characters), G <character> <weight>\n"
            "# (a character of given names), T <character> (a traditional form, in no\n"
            "# name of the tables), F <character> <count> (how often the character occurs\n"
            "# in general text: jieba's word frequencies summed over the characters of\n"
            "# its words). Weights are relative frequencies.\n")
        for s, w in sorted(surnames.items(), key=lambda kv: (-kv[1], kv[0])):
            out.write(f"S {s} {w}\n")
        for c, w in sorted(given.items(), key=lambda kv: (-kv[1], kv[0])):
            if w >= 2:
                out.write(f"G {c} {w}\n")
        known = set(surnames) | {c for c, w in given.items() if w >= 2}
        for c in traditional_forms(known):
            out.write(f"T {c}\n")
        for c, n in sorted(text_counts(jieba).items(), key=lambda kv: (-kv[1], kv[0])):
            out.write(f"F {c} {n}\n")
    print(f"{OUT}: {len(surnames)} surnames, {sum(1 for w in given.values() if w >= 2)} given-name characters")


if __name__ == "__main__":
    main()
