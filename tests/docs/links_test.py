#!/usr/bin/env python3
"""Every relative link between the project's documents resolves: the file
exists and, where a #fragment is given, a heading of that file makes that
anchor (as GitHub makes them). The Windows readme's pointers into the user's
guide are checked the same way."""
import re
import sys
import unittest
from pathlib import Path

ROOT = Path(sys.argv.pop(1) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
DOCS = [ROOT / "README.md", ROOT / "bench" / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor(heading):
    # GitHub: lower case, punctuation dropped (hyphens and underscores kept), spaces to hyphens.
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found, in_code = set(), False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if not in_code and (m := re.match(r"#{1,6} (.+)", line)):
            found.add(anchor(m.group(1)))
    return found


def problems(source, target):
    """What is wrong with `target` written in `source`, or None."""
    if re.match(r"[a-z]+:", target):
        return None  # an address outside the tree
    name, _, fragment = target.partition("#")
    dest = (source.parent / name).resolve() if name else source
    if not dest.exists():
        return f"{target}: no such file"
    if fragment and dest.suffix == ".md" and fragment not in anchors(dest):
        return f"{target}: no heading makes #{fragment}"
    return None


class LinksTest(unittest.TestCase):
    def test_the_anchor_rule(self):
        cases = {
            "What the status line means": "what-the-status-line-means",
            "The Windows program end to end (`scripts/test win-e2e`)":
                "the-windows-program-end-to-end-scriptstest-win-e2e",
            "Another FFmpeg beside the program (Windows)": "another-ffmpeg-beside-the-program-windows",
        }
        for heading, want in cases.items():
            self.assertEqual(anchor(heading), want)

    def test_links_between_documents_resolve(self):
        bad = []
        for doc in DOCS:
            text = doc.read_text(encoding="utf-8")
            text = re.sub(r"```.*?```", "", text, flags=re.S)
            for target in LINK.findall(text):
                if (why := problems(doc, target)):
                    bad.append(f"{doc.relative_to(ROOT)}: {why}")
        self.assertEqual(bad, [])

    def test_the_windows_readme_points_at_sections_that_exist(self):
        readme = (ROOT / "packaging" / "windows" / "readme.txt").read_text(encoding="utf-8")
        pointers = re.findall(r"docs/guide\.md#([\w-]+)", readme)
        self.assertTrue(pointers, "the Windows readme points at no section of the guide")
        missing = sorted(set(pointers) - anchors(ROOT / "docs" / "guide.md"))
        self.assertEqual(missing, [])


if __name__ == "__main__":
    unittest.main()
