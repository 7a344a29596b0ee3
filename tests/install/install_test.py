"""`cmake --install` of the build folder: the tree a prefix receives (the program, every language file, the
application-menu entry, the icon in the hicolor theme, the example installation file), the menu entry valid and
starting the program installed under that very prefix, also when the prefix needs quoting and when staged with
DESTDIR; and the installed program, configured only by a Quorvantelix.ini next to it, finding its language files
(the runtime window in Italian)."""

import configparser
import os
import pathlib
import shutil
import subprocess
import tempfile

from harness import (SOURCE, App, Sim, check, find_all, program_env, run, screenshot, test_folder, wait_until,
                     write_ini)

BUILD = pathlib.Path(os.environ.get("QV_BUILD_DIR", SOURCE / "build" / "dev"))
LANGUAGE_FILES = sorted(p.name for p in (SOURCE / "lang").glob("*.lng"))


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    result = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], env=env,
                            capture_output=True, text=True, timeout=120)
    check(result.returncode == 0, f"cmake --install failed: {result.stdout}{result.stderr}")


def desktop_entry(path):
    entry = configparser.ConfigParser(interpolation=None, strict=False)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    return entry["Desktop Entry"]


def exec_program(entry):
    """The program an Exec value starts: its first argument, after the value's own escapes (a doubled backslash
    is one), the argument's quoting (inside double quotes a backslash takes the next ", `, $ or \\ literally) and
    the doubled % of a literal percent sign."""
    value = entry["Exec"].replace("\\\\", "\\")
    argument, quoted, i = "", False, 0
    while i < len(value):
        c = value[i]
        if c == '"':
            quoted = not quoted
        elif quoted and c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            i += 1
            argument += value[i]
        elif c == "%" and value[i + 1:i + 2] == "%":
            i += 1
            argument += "%"
        elif c == " " and not quoted:
            break
        else:
            argument += c
        i += 1
    return argument


def check_tree(root, prefix):
    """root: where the files land (prefix, or DESTDIR + prefix); prefix: where they will be used."""
    program = root / "bin" / "Quorvantelix"
    check(program.is_file() and os.access(program, os.X_OK), f"the program at {program}")
    for name in LANGUAGE_FILES:
        check((root / "bin" / name).is_file(), f"the language file {name} next to the program")
    svg = root / "share" / "icons" / "hicolor" / "scalable" / "apps" / "quorvantelix.svg"
    check(svg.is_file() and "<svg" in svg.read_text(), f"the icon at {svg}")
    example = root / "share" / "doc" / "quorvantelix" / "Quorvantelix.example.ini"
    check(example.is_file(), f"the example installation file at {example}")

    desktop = root / "share" / "applications" / "quorvantelix.desktop"
    check(desktop.is_file(), f"the menu entry at {desktop}")
    result = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True, timeout=60)
    check(result.returncode == 0 and not result.stdout.strip(),
          f"desktop-file-validate: {result.stdout}{result.stderr}")
    entry = desktop_entry(desktop)
    check(exec_program(entry) == f"{prefix}/bin/Quorvantelix",
          f"Exec starts the program under {prefix}: {entry['Exec']!r}")
    icon = root / "share" / "icons" / "hicolor" / "scalable" / "apps" / f"{entry['Icon']}.svg"
    check(icon.is_file(), f"Icon={entry['Icon']} names the installed icon")


def test_install_tree_and_menu_entry():
    # (prefix inside the scratch folder, staged through DESTDIR)
    cases = [("plain", False), ("with space $dollar `tick` 100%", False), ("usr", True)]
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="qv-install-"))
    try:
        for name, staged in cases:
            if staged:
                destdir, prefix = scratch / "stage", "/usr"
                install(prefix, destdir)
                check_tree(destdir / "usr", prefix)
                check([p.name for p in destdir.iterdir()] == ["usr"], "everything lands under DESTDIR")
            else:
                prefix = scratch / name
                install(prefix)
                check_tree(prefix, str(prefix))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test_installed_program_finds_its_language_files():
    prefix = pathlib.Path(tempfile.mkdtemp(prefix="qv-install-run-"))
    try:
        install(prefix)
        with Sim() as sim:
            # The installation file next to the program, the way an installation without /etc is configured.
            shutil.copy(write_ini(sim, mode=2), prefix / "bin" / "Quorvantelix.ini")
            settings = test_folder() / "config" / "Quorvantelix" / "Quorvantelix.ini"
            settings.parent.mkdir(parents=True, exist_ok=True)
            settings.write_text("[Settings]\nLanguage=1040\n")  # Italian
            env = program_env("")
            env.pop("QUORVANTELIX_INI")
            output = test_folder() / "installed-program.txt"
            with open(output, "wb") as sink:
                process = subprocess.Popen([str(prefix / "bin" / "Quorvantelix")], env=env, stdout=sink,
                                           stderr=subprocess.STDOUT)
            app = App(process, str(output))
            try:
                frame = app.window("Quorvantelix")

                def labels():
                    return {a.get_description(): a.get_name() for a in find_all(frame, "label")}
                wait_until(lambda: labels().get("StatusLabel") == "Pronto per la connessione",
                           f"the Italian status line (labels: {labels()})")
                check(labels().get("KeyIdTitleLabel") == "ID chiave", f"the Italian key-id title: {labels()}")
                screenshot("install-runtime-italian")
            finally:
                app.stop()
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    run([test_install_tree_and_menu_entry, test_installed_program_finds_its_language_files])
