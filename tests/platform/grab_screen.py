'''Saves what GNOME Shell shows as a PNG, through its screenshot service on
the session bus:

    python3 grab_screen.py FILE

GNOME Shell answers only callers that own the bus name of one of its own
screenshot tools, so this takes the name of GNOME's screenshot tool.
'''

import sys

import dbus


def grab_gnome(bus, path):
    bus.request_name('org.gnome.Screenshot')
    shell = bus.get_object('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot')
    done, _ = shell.Screenshot(False, False, path, dbus_interface='org.gnome.Shell.Screenshot', timeout=30)
    if not done:
        sys.exit('GNOME Shell took no screenshot')


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit('usage: grab_screen.py FILE')
    grab_gnome(dbus.SessionBus(), sys.argv[1])
