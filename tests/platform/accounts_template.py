'''AccountsService stand-in for the Brimvale platform tests.

GNOME Shell asks AccountsService about the user whose screen it locks: a user
whose account has no password (PasswordMode none) gets the lock screen, but the
session is not reported locked. This answers for every account the way
AccountsService does for an account with a password, and the mock method
SetPasswordMode changes that for one account, as the user's settings do.
'''

import pwd

import dbus

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.Accounts'
MAIN_OBJ = '/org/freedesktop/Accounts'
MAIN_IFACE = 'org.freedesktop.Accounts'
USER_IFACE = 'org.freedesktop.Accounts.User'
SYSTEM_BUS = True

# AccountsService's PasswordMode values.
PASSWORD_REGULAR = 0
PASSWORD_NONE = 2


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'DaemonVersion': '22.08.8',
        'HasNoUsers': False,
        'HasMultipleUsers': False,
        'AutomaticLoginUsers': dbus.Array([], signature='o'),
    }, signature='sv'))
    mock.AddMethod(MAIN_IFACE, 'ListCachedUsers', '', 'ao', 'ret = dbus.Array([], signature="o")')


def user_path(mock, entry):
    '''The account's object, made on first use.'''
    path = '/org/freedesktop/Accounts/User%d' % entry.pw_uid
    if path not in mockobject.objects:
        mock.AddObject(path, USER_IFACE, {
            'Uid': dbus.UInt64(entry.pw_uid),
            'UserName': entry.pw_name,
            'RealName': entry.pw_gecos.split(',')[0],
            'AccountType': dbus.Int32(0),
            'HomeDirectory': entry.pw_dir,
            'Shell': entry.pw_shell,
            'Email': '',
            'Language': '',
            'Session': '',
            'SessionType': '',
            'XSession': '',
            'Location': '',
            'LoginFrequency': dbus.UInt64(0),
            'LoginTime': dbus.Int64(0),
            'LoginHistory': dbus.Array([], signature='(xxa{sv})'),
            'IconFile': '',
            'Saved': True,
            'Locked': False,
            'PasswordMode': dbus.Int32(PASSWORD_REGULAR),
            'PasswordHint': '',
            'AutomaticLogin': False,
            'SystemAccount': False,
            'LocalAccount': True,
        }, [])
    return dbus.ObjectPath(path)


def found(mock, lookup, key):
    '''The object of the account that LOOKUP (a pwd function) finds for KEY.'''
    try:
        return user_path(mock, lookup(key))
    except KeyError as error:
        raise dbus.exceptions.DBusException('no such user', name='org.freedesktop.Accounts.Error.Failed') from error


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def FindUserByName(self, name):
    return found(self, pwd.getpwnam, str(name))


@dbus.service.method(MAIN_IFACE, in_signature='x', out_signature='o')
def FindUserById(self, uid):
    return found(self, pwd.getpwuid, int(uid))


@dbus.service.method(MOCK_IFACE, in_signature='si', out_signature='')
def SetPasswordMode(self, name, mode):
    '''The account NAME's PasswordMode becomes MODE; AccountsService announces a
    change of an account with its Changed signal, after which clients read it again.'''
    path = user_path(self, pwd.getpwnam(str(name)))
    user = mockobject.objects[path]
    user.UpdateProperties(USER_IFACE, {'PasswordMode': dbus.Int32(mode)})
    user.EmitSignal(USER_IFACE, 'Changed', '', [])
