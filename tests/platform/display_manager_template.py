'''GDM stand-in for the Brimvale platform tests.

GNOME Shell offers a lock screen only where a display manager it can hand the
session back to runs: it looks for org.gnome.DisplayManager on the system bus and
reads the manager's Version. A headless test desktop has no display manager, so
this answers in its place with the version of Debian 12's GDM, and accepts the
session's registration without doing anything with it.
'''

import dbus

BUS_NAME = 'org.gnome.DisplayManager'
MAIN_OBJ = '/org/gnome/DisplayManager/Manager'
MAIN_IFACE = 'org.gnome.DisplayManager.Manager'
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'Version': parameters.get('Version', '43.0')},
                                                   signature='sv'))
    mock.AddMethod(MAIN_IFACE, 'RegisterSession', 'a{sv}', '', '')
