// The controller's record for one paired computer, and the store that keeps
// several of them in the browser. The private key is a non-extractable CryptoKey
// (IndexedDB keeps CryptoKey objects as they are, so the key never exists as
// bytes the page could read); nothing secret goes to localStorage, a URL or a log.
import { format } from '../l10n/l10n.js';
import { generateIdentity, randomSecret } from './crypto.js';
import { pairingPayloadFromJSON, pairingPayloadToJSON, type PairingPayload } from './link.js';

export interface ControllerCredentials {
  /** The offer this controller accepted; its deviceID identifies the record. */
  pairing: PairingPayload;
  /** The controller's X25519 private key, usable but never readable. */
  privateKey: CryptoKey;
  /** The matching public key, base64url of the 32 raw bytes. */
  publicKey: string;
  /** The controller's bearer token at the relay (43 characters); it is sent as text, so it is text here too. */
  token: string;
  /** Whether the agent has confirmed the pairing. */
  paired: boolean;
}

/** A fresh identity and token for a scanned offer (copied as it is; parsing validated it). */
export async function newController(pairing: PairingPayload): Promise<ControllerCredentials> {
  const identity = await generateIdentity();
  return { pairing: { ...pairing }, privateKey: identity.privateKey, publicKey: identity.publicKey, token: randomSecret(), paired: false };
}

/** A failure of the browser's credential storage; the stored records are left as they were. */
export class CredentialStoreError extends Error {
  constructor(readonly reason: string) {
    super(reason);
    this.name = 'CredentialStoreError';
  }
  errorDescription(): string {
    return format('浏览器凭据存储访问失败（%@）。不会重置或覆盖已配对的电脑。', this.reason);
  }
}

/** Several paired computers, keyed by their device identifier. */
export interface CredentialStore {
  list(): Promise<ControllerCredentials[]>;
  load(deviceID: string): Promise<ControllerCredentials | undefined>;
  /** Adds the record, or replaces the one with the same device identifier. */
  save(credentials: ControllerCredentials): Promise<void>;
  /** Removes a record; removing one that does not exist succeeds. */
  delete(deviceID: string): Promise<void>;
}

// The stored form: the payload through its JSON form (so a stored record is read
// with the same type checks as a scanned one), the key object as it is.
interface StoredRecord {
  deviceID: string;
  pairing: unknown;
  privateKey: CryptoKey;
  publicKey: string;
  token: string;
  paired: boolean;
}

function toStored(credentials: ControllerCredentials): StoredRecord {
  return {
    deviceID: credentials.pairing.deviceID,
    pairing: pairingPayloadToJSON(credentials.pairing),
    privateKey: credentials.privateKey,
    publicKey: credentials.publicKey,
    token: credentials.token,
    paired: credentials.paired,
  };
}

function fromStored(value: unknown): ControllerCredentials {
  const record = value as Partial<StoredRecord> | null;
  if (
    typeof record !== 'object' || record === null ||
    typeof record.publicKey !== 'string' || typeof record.token !== 'string' || typeof record.paired !== 'boolean' ||
    typeof record.privateKey !== 'object' || record.privateKey === null
  ) {
    throw new CredentialStoreError('record');
  }
  let pairing: PairingPayload;
  try {
    pairing = pairingPayloadFromJSON(record.pairing);
  } catch {
    throw new CredentialStoreError('record');
  }
  return { pairing, privateKey: record.privateKey, publicKey: record.publicKey, token: record.token, paired: record.paired };
}

/** For tests and for pages without IndexedDB: the same rules, in memory. */
export class MemoryCredentialStore implements CredentialStore {
  private readonly records = new Map<string, StoredRecord>();

  async list(): Promise<ControllerCredentials[]> {
    return [...this.records.values()].map(fromStored);
  }
  async load(deviceID: string): Promise<ControllerCredentials | undefined> {
    const record = this.records.get(deviceID);
    return record ? fromStored(record) : undefined;
  }
  async save(credentials: ControllerCredentials): Promise<void> {
    const record = toStored(credentials);
    this.records.set(record.deviceID, record);
  }
  async delete(deviceID: string): Promise<void> {
    this.records.delete(deviceID);
  }
}

const storeName = 'controllers';

function request<T>(make: () => IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    let req: IDBRequest<T>;
    try {
      req = make();
    } catch (e) {
      reject(new CredentialStoreError(e instanceof Error ? e.name : 'IndexedDB'));
      return;
    }
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(new CredentialStoreError(req.error?.name ?? 'IndexedDB'));
  });
}

/** The browser's store: one IndexedDB database with one object store keyed by device identifier. */
export class IndexedDBCredentialStore implements CredentialStore {
  private constructor(private readonly db: IDBDatabase) {}

  static async open(name = 'brimvale', factory: IDBFactory = globalThis.indexedDB): Promise<IndexedDBCredentialStore> {
    if (!factory) throw new CredentialStoreError('IndexedDB');
    const db = await new Promise<IDBDatabase>((resolve, reject) => {
      let open: IDBOpenDBRequest;
      try {
        open = factory.open(name, 1);
      } catch (e) {
        reject(new CredentialStoreError(e instanceof Error ? e.name : 'IndexedDB'));
        return;
      }
      open.onupgradeneeded = () => {
        if (!open.result.objectStoreNames.contains(storeName)) open.result.createObjectStore(storeName, { keyPath: 'deviceID' });
      };
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(new CredentialStoreError(open.error?.name ?? 'IndexedDB'));
      open.onblocked = () => reject(new CredentialStoreError('blocked'));
    });
    return new IndexedDBCredentialStore(db);
  }

  private objects(mode: IDBTransactionMode): IDBObjectStore {
    return this.db.transaction(storeName, mode, { durability: 'strict' }).objectStore(storeName);
  }

  private async write(make: (store: IDBObjectStore) => IDBRequest): Promise<void> {
    // Resolve when the transaction has committed, not when the request ran.
    await new Promise<void>((resolve, reject) => {
      let tx: IDBTransaction;
      try {
        tx = this.db.transaction(storeName, 'readwrite', { durability: 'strict' });
        make(tx.objectStore(storeName));
      } catch (e) {
        reject(new CredentialStoreError(e instanceof Error ? e.name : 'IndexedDB'));
        return;
      }
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(new CredentialStoreError(tx.error?.name ?? 'IndexedDB'));
      tx.onabort = () => reject(new CredentialStoreError(tx.error?.name ?? 'abort'));
    });
  }

  async list(): Promise<ControllerCredentials[]> {
    const all = await request(() => this.objects('readonly').getAll());
    return all.map(fromStored);
  }
  async load(deviceID: string): Promise<ControllerCredentials | undefined> {
    const value = await request(() => this.objects('readonly').get(deviceID));
    return value === undefined ? undefined : fromStored(value);
  }
  async save(credentials: ControllerCredentials): Promise<void> {
    await this.write((store) => store.put(toStored(credentials)));
  }
  async delete(deviceID: string): Promise<void> {
    await this.write((store) => store.delete(deviceID));
  }
  close(): void {
    this.db.close();
  }
}
