#!/usr/bin/env python3
"""Checks the embedded language manifest (ui/res/language_manifest.xml).

The file is kept as UTF-8 in the repository; the build converts it to
UTF-16LE with a byte-order mark. The reader in the stub drops everything
before the first line feed, parses the rest with its own small XML parser
(no trimming, entity decoding limited to &amp; &quot; &apos; &lt; &gt;,
backslashes removed from text) and replaces "#br#" by a line break.

Usage: check_language_manifest.py [path-to-manifest]
Exit code 0 when the manifest is fine, 1 otherwise (messages on stderr).
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

FIRST_LINE = '<?xml version="1.0" encoding="UTF-16"?>'

LANGUAGE_IDS = [
    "0402", "0804", "0404", "041a", "0405", "0406", "0407", "0413", "0409",
    "0809", "040b", "040c", "0408", "040e", "0410", "0411", "0412", "0414",
    "0415", "0816", "0416", "0418", "0419", "041b", "0c0a", "041d", "041e",
    "041f",
]

STRING_IDS = [i for i in range(128, 172) if i not in (142, 151, 153)]

ENGLISH_ID = "0409"
BRITISH_ID = "0809"
LEGAL_NOTICE_ID = 134
RETRY_BUTTON_ID = 148
RETRY_REFERENCE_IDS = (154, 168)
MAKER = "Norvik"

# Minimum share of strings that must differ from English in a translation.
MIN_TRANSLATED_SHARE = 0.8

ENGLISH = {
    128: "Setup - %s",
    129: "Setup - %s",
    130: "Pause",
    131: "Resume",
    132: "Error Norvik - Setup",
    133: "Restore",
    # 134: legal notice line, free text (checked separately)
    135: "Installation Paused",
    136: "Installation Active",
    137: "Downloading %s Components...",
    138: "Running Pre-Install Compatibility Check...",
    139: "Downloading %s Installer...",
    140: "Error - %s Setup",
    141: "Warning - %s Setup",
    143: "OK",
    144: "Cancel",
    145: "Installation failed due to Norvik server error.#br##br#"
         "Please try again later.",
    146: "Installing %s",
    147: "Installation failed due to corrupt setup.#br##br#"
         "Please re-download setup and try again.",
    148: "Retry",
    149: "Exit",
    150: "Paused",
    152: "Installation failed due to network error.#br##br#"
         "Please check your network settings and try again.",
    154: "The network connection has been disconnected.#br##br#"
         "Check your internet connection and/or proxy settings and click "
         "'Retry' to continue.",
    155: "Welcome to the %s Setup Wizard",
    156: "This will install %s %s on your computer.",
    157: "It is recommended that you close all other applications before "
         "continuing.",
    158: "Download",
    159: "Ignore",
    160: "There is a more up to date version online. Would you like to "
         "download and install that version?",
    161: "Online Version: %s#br#Release Date: %s",
    162: "Address:",
    163: "Username:",
    164: "Password:",
    165: "Port:",
    166: "Proxy Server",
    167: "Use a Proxy Server",
    168: "A network error has occurred.#br##br#Check your internet connection "
         "and/or proxy settings and click 'Retry' to continue.",
    169: "This program will not run on %s.",
    170: "Not enough disk space.",
    171: "The identity of the server %s could not be verified.#br##br#"
         "Do not continue with this download.",
}

ALLOWED_ENTITIES = ("&amp;", "&quot;", "&apos;", "&lt;", "&gt;")
PERCENT_RE = re.compile(r"%.?", re.S)


class Checker:
    def __init__(self):
        self.errors = []

    def error(self, msg):
        self.errors.append(msg)

    def check_raw(self, raw):
        if raw.startswith(b"\xef\xbb\xbf") or raw.startswith(b"\xff\xfe"):
            self.error("file must be plain UTF-8 without a byte-order mark "
                       "(the build adds the UTF-16 one)")
            return None
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            self.error("file is not valid UTF-8: %s" % exc)
            return None
        nl = text.find("\n")
        if nl < 0:
            self.error("file has no line feed")
            return None
        if text[:nl] != FIRST_LINE:
            self.error("first line must be exactly %r, found %r"
                       % (FIRST_LINE, text[:nl]))
        if "\r" in text:
            self.error("file must use LF line endings")
        if "\\" in text:
            for lineno, line in enumerate(text.split("\n"), 1):
                if "\\" in line:
                    self.error("line %d: backslash (the reader drops it)"
                               % lineno)
        body = text[nl + 1:]
        for marker in ("<?", "<!--", "<![CDATA[", "<!DOCTYPE"):
            if marker in body:
                self.error("%r after the first line is not allowed" % marker)
        for m in re.finditer(r"&", body):
            if not body.startswith(ALLOWED_ENTITIES, m.start()):
                lineno = text.count("\n", 0, nl + 1 + m.start()) + 1
                self.error("line %d: '&' that is not one of %s"
                           % (lineno, " ".join(ALLOWED_ENTITIES)))
        return body

    def parse(self, body):
        try:
            return ET.fromstring(body)
        except ET.ParseError as exc:
            self.error("XML parse error (line numbers start after the "
                       "first line): %s" % exc)
            return None

    def collect(self, root):
        """Returns {language id: {string id: text}} and checks structure."""
        if root.tag != "Languages":
            self.error("root element must be 'Languages', found %r" % root.tag)
        if root.attrib:
            self.error("root element must have no attributes")
        langs = {}
        order = []
        for lang in root:
            if lang.tag != "Language":
                self.error("unexpected element <%s> under <Languages>"
                           % lang.tag)
                continue
            if set(lang.attrib) != {"Id"}:
                self.error("<Language> must have exactly the attribute Id, "
                           "found %s" % sorted(lang.attrib))
            lid = lang.get("Id", "")
            order.append(lid)
            if lid in langs:
                self.error("language %s appears more than once" % lid)
                continue
            strings = {}
            sorder = []
            for s in lang:
                if s.tag != "String":
                    self.error("%s: unexpected element <%s>" % (lid, s.tag))
                    continue
                if set(s.attrib) != {"Id"}:
                    self.error("%s: <String> must have exactly the attribute "
                               "Id, found %s" % (lid, sorted(s.attrib)))
                sid_text = s.get("Id", "")
                if not re.fullmatch(r"[0-9]+", sid_text):
                    self.error("%s: string id %r is not decimal"
                               % (lid, sid_text))
                    continue
                sid = int(sid_text)
                if len(s):
                    self.error("%s/%d: string must not contain elements"
                               % (lid, sid))
                if sid in strings:
                    self.error("%s/%d: duplicate string id" % (lid, sid))
                    continue
                sorder.append(sid)
                strings[sid] = s.text or ""
            if sorted(strings) != STRING_IDS:
                missing = sorted(set(STRING_IDS) - set(strings))
                extra = sorted(set(strings) - set(STRING_IDS))
                self.error("%s: string ids differ; missing %s, unexpected %s"
                           % (lid, missing, extra))
            elif sorder != STRING_IDS:
                self.error("%s: string ids are not in ascending order" % lid)
            langs[lid] = strings
        if order != LANGUAGE_IDS:
            missing = [x for x in LANGUAGE_IDS if x not in order]
            extra = [x for x in order if x not in LANGUAGE_IDS]
            if missing or extra or len(order) != len(LANGUAGE_IDS):
                self.error("language ids differ; missing %s, unexpected %s, "
                           "%d found, %d expected"
                           % (missing, extra, len(order), len(LANGUAGE_IDS)))
            else:
                self.error("languages are not in the expected order")
        return langs

    def check_texts(self, langs):
        en = langs.get(ENGLISH_ID)
        if en is None:
            self.error("English (%s) is missing" % ENGLISH_ID)
            return
        for sid, want in ENGLISH.items():
            got = en.get(sid)
            if got != want:
                self.error("%s/%d: expected %r, found %r"
                           % (ENGLISH_ID, sid, want, got))
        notice = en.get(LEGAL_NOTICE_ID, "")
        if not notice:
            self.error("%s/%d: legal notice is empty"
                       % (ENGLISH_ID, LEGAL_NOTICE_ID))
        if "licence" in notice:
            self.error("%s/%d: US spelling 'license' expected"
                       % (ENGLISH_ID, LEGAL_NOTICE_ID))

        for lid in LANGUAGE_IDS:
            strings = langs.get(lid)
            if strings is None:
                continue
            for sid in STRING_IDS:
                text = strings.get(sid)
                ref = en.get(sid)
                if text is None or ref is None:
                    continue
                where = "%s/%d" % (lid, sid)
                if not text.strip():
                    self.error("%s: empty text" % where)
                    continue
                if text != text.strip():
                    self.error("%s: leading or trailing white space (the "
                               "reader does not trim)" % where)
                if "\n" in text or "\r" in text or "\t" in text:
                    self.error("%s: raw line break or tab; use #br#" % where)
                if PERCENT_RE.findall(text) != PERCENT_RE.findall(ref):
                    self.error("%s: format sequences %s differ from English %s"
                               % (where, PERCENT_RE.findall(text),
                                  PERCENT_RE.findall(ref)))
                if text.count("#br#") != ref.count("#br#"):
                    self.error("%s: %d '#br#' where English has %d"
                               % (where, text.count("#br#"),
                                  ref.count("#br#")))
                if (MAKER in ref) != (MAKER in text):
                    self.error("%s: '%s' must appear exactly where English "
                               "has it" % (where, MAKER))
                if "\\" in text:
                    self.error("%s: backslash" % where)
            retry = strings.get(RETRY_BUTTON_ID, "")
            if retry:
                for sid in RETRY_REFERENCE_IDS:
                    if retry not in strings.get(sid, ""):
                        self.error("%s/%d: does not refer to the Retry button "
                                   "label %r of string %d"
                                   % (lid, sid, retry, RETRY_BUTTON_ID))

        for lid in LANGUAGE_IDS:
            if lid == ENGLISH_ID or lid not in langs:
                continue
            strings = langs[lid]
            differing = sum(1 for sid in STRING_IDS
                            if sid in strings and strings[sid] != en.get(sid))
            if lid == BRITISH_ID:
                if differing < 1:
                    self.error("%s: identical to English" % lid)
                if "licence" not in strings.get(LEGAL_NOTICE_ID, ""):
                    self.error("%s/%d: British spelling 'licence' expected"
                               % (lid, LEGAL_NOTICE_ID))
                continue
            needed = MIN_TRANSLATED_SHARE * len(STRING_IDS)
            if differing < needed:
                self.error("%s: only %d of %d strings differ from English "
                           "(at least %d needed)"
                           % (lid, differing, len(STRING_IDS), needed))


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    path = argv[1] if len(argv) > 1 else os.path.join(
        here, "language_manifest.xml")
    checker = Checker()
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as exc:
        print("error: cannot read %s: %s" % (path, exc), file=sys.stderr)
        return 1
    body = checker.check_raw(raw)
    root = checker.parse(body) if body is not None else None
    if root is not None:
        langs = checker.collect(root)
        checker.check_texts(langs)
    if checker.errors:
        for msg in checker.errors:
            print("error: %s" % msg, file=sys.stderr)
        print("%s: %d problem(s) found" % (path, len(checker.errors)),
              file=sys.stderr)
        return 1
    print("%s: OK (%d languages, %d strings each)"
          % (path, len(LANGUAGE_IDS), len(STRING_IDS)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
