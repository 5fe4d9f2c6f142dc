"""Lists the unittest cases of Python test files without importing them, for CMake to make one
CTest test of each: a line "FILE<TAB>Class.test_method" per case, or "FILE<TAB>Class" for a class
whose cases share what its setUpClass starts (it, or a class of the same file it derives from,
says RUN_AS_ONE = True): its cases run as one test, in one process.

A class is a test case when one of its bases is (a class of the same file that is one, or a
name from elsewhere ending in "Test" or "TestCase", such as unittest.TestCase or rig.Test); its
cases are its own test_ methods and those of the classes of the same file it derives from (a
mixin such as a class without bases that holds the tests of several densities)."""

import ast
import sys


def base_name(node):
    if isinstance(node, ast.Name):
        return node.id, True
    if isinstance(node, ast.Attribute):
        return node.attr, False
    return "", False


def cases(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def is_case(name, seen=()):
        for base in classes[name].bases:
            found, local = base_name(base)
            if local and found in classes and found not in seen:
                if is_case(found, seen + (name,)):
                    return True
            elif found.endswith("Test") or found.endswith("TestCase"):
                return True
        return False

    def methods(name, seen=()):
        own = [item.name for item in classes[name].body
               if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
               and item.name.startswith("test")]
        for base in classes[name].bases:
            found, local = base_name(base)
            if local and found in classes and found not in seen:
                own += [m for m in methods(found, seen + (name,)) if m not in own]
        return own

    def shares(name, seen=()):
        for item in classes[name].body:
            if (isinstance(item, ast.Assign) and any(
                    isinstance(t, ast.Name) and t.id == "RUN_AS_ONE" for t in item.targets)
                    and isinstance(item.value, ast.Constant)):
                return bool(item.value.value)
        for base in classes[name].bases:
            found, local = base_name(base)
            if local and found in classes and found not in seen and shares(found, seen + (name,)):
                return True
        return False

    for name in classes:
        if not name.startswith("_") and is_case(name):
            if shares(name) and methods(name):
                yield name
                continue
            for method in methods(name):
                yield f"{name}.{method}"


def main():
    for path in sys.argv[1:]:
        for case in cases(path):
            print(f"{path}\t{case}")


if __name__ == "__main__":
    main()
