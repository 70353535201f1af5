"""Writes the typed stubs of the extension modules (data.pyi, trade.pyi,
quote.pyi, strategy.pyi) and the py.typed marker.

The build runs it once the modules are built: it imports each module from the
build tree and hands it to nanobind's stub generator. The public classes are
made with type() and their methods are velkor.method descriptors, which the
generator does not know; taught that they are functions, it reads them as it
reads any Python function, through inspect.signature (the descriptor's
__signature__, built from nanobind's own rendering) and __doc__. Private
module constants of the package interface (_FINANCE_FACTOR_DICT,
_STRATEGY_TEMPLATE) are written too; other private names are not.

Each stub is checked before it is written: it must parse, and it must declare
every public class of the live module with every public method.

Usage: gen_stubs.py --package DIR --modules DIR --pb DIR --out DIR [MODULE...]
  --package  the directory that holds the velkor package sources (python/)
  --modules  the directory of the built extension modules
  --pb       the directory of the generated velkor.pb modules
"""

import argparse
import ast
import importlib
import os
import sys
import types

MODULES = ("data", "trade", "quote", "strategy")


def public_members(cls):
    """The methods of cls that the stub must declare: its own callables that
    are public, or dunders that object itself does not define (the order
    book's __create_order__)."""
    names = []
    for name, value in vars(cls).items():
        if not callable(value) and not isinstance(value, staticmethod):
            continue
        if not name.startswith("_") or (name.startswith("__") and name.endswith("__") and name not in vars(object)):
            names.append(name)
    return names


def public_classes(module):
    return {name: value for name, value in vars(module).items()
            if isinstance(value, type) and not name.startswith("_") and value.__module__ == module.__name__}


def check(module, text):
    tree = ast.parse(text)
    declared = {node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
                for node in tree.body if isinstance(node, ast.ClassDef)}
    missing = []
    for name, cls in public_classes(module).items():
        if name not in declared:
            missing.append(name)
            continue
        missing += [f"{name}.{method}" for method in public_members(cls) if method not in declared[name]]
    if missing:
        raise SystemExit(f"stub of {module.__name__} lacks: {', '.join(missing)}")


def is_method_type(tp):
    """The package's method descriptor (src/common/py/pyclass.cpp)."""
    return tp.__module__ == "velkor" and tp.__name__ == "method"


def generate(module):
    from nanobind.stubgen import StubGen

    class Generator(StubGen):
        def is_function(self, tp):
            return is_method_type(tp) or super().is_function(tp)

    generator = Generator(module, include_docstrings=True, include_private=False)
    generator.put(module)
    for name, value in vars(module).items():
        private = name.startswith("_") and not name.startswith("__")
        if private and not callable(value) and not isinstance(value, types.ModuleType):
            generator.put_value(value, name)
    return generator.get()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True)
    parser.add_argument("--modules", required=True)
    parser.add_argument("--pb", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("names", nargs="*", default=MODULES)
    args = parser.parse_args()

    # The package's own sources first, then the build tree's modules inside it.
    sys.path.insert(0, os.path.abspath(args.package))
    import velkor
    import velkor.pb

    velkor.__path__.append(os.path.abspath(args.modules))
    velkor.pb.__path__.append(os.path.abspath(args.pb))

    modules = {name: importlib.import_module(f"velkor.{name}") for name in args.names}
    os.makedirs(args.out, exist_ok=True)
    for name, module in modules.items():
        text = generate(module)
        check(module, text)
        with open(os.path.join(args.out, f"{name}.pyi"), "w", encoding="utf-8") as out:
            out.write(text)
    # PEP 561: the package carries its own types.
    with open(os.path.join(args.out, "py.typed"), "w", encoding="utf-8"):
        pass


if __name__ == "__main__":
    main()
