#pragma once
// For a fuzz target whose inputs reach Qt: included by exactly one source of
// the target, as it defines the leak checker's suppressions.
//
// Qt is built without frame pointers, so a block that Qt allocates shows no
// caller past Qt and the leak checker cannot tell what lost it. Such blocks
// are left out: the script engine keeps its objects in pages of its own,
// which the checker does not search, and Qt's JSON reader loses the earlier
// value of a repeated key when that value is an object or a list
// ({"a":[1],"a":[2]} then a look-up). A leak our own code makes still names
// our code and is reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libQt5Qml.so\nleak:libQt5Core.so\n";
}
