#!/usr/bin/env python3
"""Cases of cmake/unity_batches.py: which files may share a batch, and the check."""
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import unity_batches  # noqa: E402

SCRIPT = pathlib.Path(__file__).parent / "unity_batches.py"


class Tree:
    """A throwaway tree with src/ and the given files."""

    def __init__(self, test, files):
        self.folder = tempfile.TemporaryDirectory()
        test.addCleanup(self.folder.cleanup)
        self.root = pathlib.Path(self.folder.name)
        for name, text in files.items():
            path = self.root / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))

    def scan(self, name):
        return unity_batches.scan(str(self.root / "src" / name), unity_batches.Headers(self.root))

    def batches(self, names, budget=100000):
        sources = [self.scan(name) for name in names]
        return [[pathlib.Path(m.path).name for m in members]
                for members in unity_batches.batch(sources, budget)]


HELPER_A = """
    namespace trelm::x {
    namespace {
    bool Contains(int v) { return v > 0; }
    }  // namespace
    int A() { return Contains(1); }
    }
"""


class MeetingTest(unittest.TestCase):
    # (case, the second file, whether it may share a batch with HELPER_A)
    CASES = [
        ("uses the other's private name", "int B() { return Contains(2); }", False),
        ("defines the same private name", "namespace { bool Contains(long v) { return v; } }", False),
        ("reaches a member of that name", "int B(S s) { return s.Contains(2) + s->Contains(3); }", True),
        ("names it only in a comment or text",
         '// Contains\nconst char* B() { return "Contains"; }', True),
        ("names it in a raw string", 'const char* B() { return R"x(")Contains")x"; }', True),
        ("names nothing of it", "int B() { return 2; }", True),
    ]

    def test_cases(self):
        for case, second, together in self.CASES:
            with self.subTest(case):
                tree = Tree(self, {"a.cpp": HELPER_A, "b.cpp": second})
                self.assertEqual(len(tree.batches(["a.cpp", "b.cpp"])) == 1, together)

    def test_a_header_first_included_later_meets_the_private_names_before_it(self):
        tree = Tree(self, {
            "a.cpp": "namespace trelm::base { namespace { Request Status() { return {}; } } }",
            "server.h": "namespace trelm::base { Status Shutdown(); }",
            "b.cpp": '#include "server.h"\nint B() { return 0; }',
        })
        self.assertEqual(tree.batches(["a.cpp", "b.cpp"]), [["a.cpp"], ["b.cpp"]])

    def test_a_namespace_of_ours_meets_a_file_that_means_another_by_that_name(self):
        tree = Tree(self, {
            "fakes.h": "namespace trelm::guardian::testing { struct Fixture {}; }",
            "a.cpp": '#include "fakes.h"\nusing namespace std::chrono_literals;\nint A();',
            "fixture.h": "namespace trelm::guardian { class T : public testing::Test {}; }",
            "b.cpp": '#include "fixture.h"\nint B();',
            "c.cpp": '#include "fakes.h"\nnamespace trelm::guardian { testing::Fixture f; }',
            "d.cpp": "int D() { return std::abs(-1); }",
        })
        self.assertEqual(tree.batches(["a.cpp", "b.cpp", "c.cpp", "d.cpp"]),
                         [["a.cpp", "c.cpp", "d.cpp"], ["b.cpp"]])

    def test_the_same_alias_or_using_declaration_in_both_is_no_conflict(self):
        both = "namespace json = base::json;\nusing ::testing::HasSubstr;\nint {name}();\n"
        tree = Tree(self, {"a.cpp": both.format(name="A"), "b.cpp": both.format(name="B"),
                     "c.cpp": "namespace json = other::json;\nint C();\n"})
        self.assertEqual(tree.batches(["a.cpp", "b.cpp", "c.cpp"]), [["a.cpp", "b.cpp"], ["c.cpp"]])

    def test_constants_types_and_enumerators_at_namespace_scope_are_private(self):
        tree = Tree(self, {"a.cpp": """
            namespace trelm::x {
            constexpr int kLimit = 3;
            struct Entry { int v; };
            enum Proof { kNone, kInstalled = 2 };
            static int Helper() { return 1; }
            int Exported() { return 2; }
            void Entry2::Method() {}
            }
        """})
        self.assertEqual(set(tree.scan("a.cpp").private),
                         {"kLimit", "Entry", "Proof", "kNone", "kInstalled", "Helper"})


class AloneTest(unittest.TestCase):
    CASES = [
        ("defines a macro", "#define LIMIT 3\nint A();\n"),
        ("uses a namespace", "namespace trelm { using namespace std::chrono; }\n"),
        ("compiles a library", "#include <boost/asio/impl/src.hpp>\n"),
    ]

    def test_cases(self):
        for case, text in self.CASES:
            with self.subTest(case):
                tree = Tree(self, {"a.cpp": text, "b.cpp": "int B();\n", "c.cpp": "int C();\n"})
                self.assertEqual(tree.batches(["a.cpp", "b.cpp", "c.cpp"]),
                                 [["a.cpp"], ["b.cpp", "c.cpp"]])

    def test_literal_namespaces_keep_a_file_in_batches(self):
        tree = Tree(self, {"a.cpp": "using namespace std::chrono_literals;\n", "b.cpp": "int B();\n"})
        self.assertEqual(tree.batches(["a.cpp", "b.cpp"]), [["a.cpp", "b.cpp"]])

    def test_the_budget_and_the_count_bound_a_batch(self):
        files = {f"f{i}.cpp": f"int F{i}() {{ return {i}; }}\n" for i in range(10)}
        tree = Tree(self, files)
        self.assertEqual([len(b) for b in tree.batches(sorted(files))], [8, 2])
        self.assertEqual([len(b) for b in tree.batches(sorted(files), budget=50)], [2] * 5)


class CheckTest(unittest.TestCase):
    def test_an_edit_that_brings_two_names_together_fails_the_check(self):
        tree = Tree(self, {"a.cpp": HELPER_A, "b.cpp": "int B() { return 2; }\n"})
        request = tree.root / "request.txt"
        request.write_text("".join(f"t\t100000\t{tree.root}/src/{n}\n" for n in ("a.cpp", "b.cpp")))
        out = tree.root / "out"
        subprocess.run([sys.executable, SCRIPT, tree.root, out, request], check=True)
        self.assertIn("unity_0.cpp", (out / "batches.cmake").read_text())
        check = [sys.executable, SCRIPT, "--check", tree.root, out]
        self.assertEqual(subprocess.run(check, capture_output=True).returncode, 0)
        (tree.root / "src/b.cpp").write_text("int B() { return Contains(2); }\n")
        failed = subprocess.run(check, capture_output=True, text=True)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("a.cpp and", failed.stderr)
        self.assertIn("Contains", failed.stderr)
        self.assertIn("run cmake", failed.stderr)


if __name__ == "__main__":
    unittest.main()
