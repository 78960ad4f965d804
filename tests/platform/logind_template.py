'''logind mock for the Brimvale platform tests.

python-dbusmock's stock logind template, plus what the session code relies on and
the stock template lacks: Manager.GetSessionByPID, a working Manager.GetUser, a Session.Lock that also sets
LockedHint the way a screen locker that maintains the hint would (turn that off
with the parameter {"LockSetsHint": false} when a real locker such as xss-lock
sets the hint), and a few conveniences for the tests on the mock interface, among
them Stall, which makes the whole mock a logind that answers late.
'''

import time

import dbus

from dbusmock import MOCK_IFACE, mockobject
from dbusmock.templates import logind as stock
# The stock template's D-Bus methods (ListSessions, AddSession, ...) are picked up
# from this module's namespace when the template is loaded.
from dbusmock.templates.logind import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import

BUS_NAME = stock.BUS_NAME
MAIN_OBJ = stock.MAIN_OBJ
MAIN_IFACE = stock.MAIN_IFACE
SYSTEM_BUS = True

SESSION_IFACE = 'org.freedesktop.login1.Session'


def load(mock, parameters):
    stock.load(mock, parameters)
    # The stock GetUser adds a number to a string and always fails.
    mock.AddMethod(MAIN_IFACE, 'GetUser', 'u', 'o', 'ret = dbus.ObjectPath("/org/freedesktop/login1/user/%d" % args[0])')
    # "auto" and "self" name the caller's own session in logind (swayidle asks for
    # "auto"); the stock template makes an object path of the word. The mock cannot
    # tell which session a caller belongs to, so it answers with the active
    # session: a test desktop has only one.
    mock.AddMethod(MAIN_IFACE, 'GetSession', 's', 'o',
                   'ret = dbus.ObjectPath("/org/freedesktop/login1/session/" + args[0])\n'
                   'if args[0] in ("auto", "self"):\n'
                   '    ret = next((dbus.ObjectPath(p) for p, o in objects.items() if "/session/" in p\n'
                   '                and o.props.get("%s", {}).get("Active")), ret)' % SESSION_IFACE)
    # Read by swayidle at start; nothing here blocks anything.
    mock.AddProperty(MAIN_IFACE, 'BlockInhibited', '')
    mock.lock_sets_hint = bool(parameters.get('LockSetsHint', True))
    mock.pid_sessions = {}


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='o')
def GetSessionByPID(self, pid):
    path = getattr(self, 'pid_sessions', {}).get(int(pid))
    if path is None:
        raise dbus.exceptions.DBusException(f'PID {pid} does not belong to any known session',
                                            name='org.freedesktop.login1.NoSessionForPID')
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='ssusb', out_signature='s')
def AddLockableSession(self, session_id, seat, uid, username, active):
    '''AddSession, with a Lock method that behaves like a desktop whose locker
    maintains LockedHint (unless the template was loaded with LockSetsHint false).'''
    path = self.AddSession(session_id, seat, uid, username, active)
    code = 'self.EmitSignal("%s", "Lock", "", [])' % SESSION_IFACE
    if self.lock_sets_hint:
        code += '; self.UpdateProperties("%s", {"LockedHint": dbus.Boolean(True)})' % SESSION_IFACE
    mockobject.objects[path].AddMethod(SESSION_IFACE, 'Lock', '', '', code)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='uo', out_signature='')
def MapPIDToSession(self, pid, path):
    self.pid_sessions[int(pid)] = str(path)


@dbus.service.method(MOCK_IFACE, in_signature='os', out_signature='')
def RemoveSessionProperty(_self, path, name):
    '''Makes a session look like one whose logind predates the property.'''
    del mockobject.objects[str(path)].props[SESSION_IFACE][str(name)]


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ResetLogin(self):
    '''Removes every seat, user and session, so each test starts from nothing.'''
    for path in list(mockobject.objects.keys()):
        if '/session/' in path or '/seat/' in path or '/user/' in path:
            self.RemoveObject(path)
    self.pid_sessions = {}


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def Stall(_self, seconds):
    '''Holds the mock for a while: it answers one call at a time, so every other
    caller waits as it would for a busy logind.'''
    time.sleep(float(seconds))
