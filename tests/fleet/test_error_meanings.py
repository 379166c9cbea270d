"""Every code the host and the terminal module answer with has a meaning in
the collection's table, so that a failed task never says "unknown code"
for a code of this system. The codes are read from the headers that define
them: a code added there without a meaning fails here."""

import ast
import os
import re
import unittest

CHECKOUT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MODULE_UTILS = os.path.join(CHECKOUT, "ansible", "ansible_collections", "orva", "appliance",
                            "plugins", "module_utils", "appliance.py")

# (header, pattern of one code's definition)
CODE_SOURCES = [
    ("host/config/host_errors.h", r"^\s*k\w+ = (\d+),"),
    ("module/TerminalServiceHandler.h", r"^constexpr int32_t TERMINAL_ERR_\w+ = (\d+);"),
]


def error_meanings():
    """The collection's ERROR_MEANINGS, read as the literal it is (ansible's
    own modules, which the file imports, belong to another interpreter)."""
    with open(MODULE_UTILS) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["ERROR_MEANINGS"]:
            return ast.literal_eval(node.value)
    raise AssertionError("no ERROR_MEANINGS in " + MODULE_UTILS)


def defined_codes(header, pattern):
    with open(os.path.join(CHECKOUT, header)) as f:
        return [int(code) for code in re.findall(pattern, f.read(), re.M)]


class ErrorMeaningsTest(unittest.TestCase):
    def test_every_code_of_the_host_and_the_terminal_module_has_a_meaning(self):
        meanings = error_meanings()
        for header, pattern in CODE_SOURCES:
            with self.subTest(header):
                codes = defined_codes(header, pattern)
                self.assertGreater(len(codes), 0, "no code found in " + header)
                missing = [code for code in codes if code not in meanings]
                self.assertEqual(missing, [], "codes of %s without a meaning" % header)


if __name__ == "__main__":
    unittest.main()
