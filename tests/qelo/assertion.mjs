// The signed device assertion as the test device agent makes it and the test QELO server checks it.
//
// Signature scheme: Ed25519 (RFC 8032, node:crypto), over the message
//
//   "varn-qelo-runtime-assertion/1\n" + JSON of the seven other fields
//
// where the JSON is compact (no white space), holds the members schema_version, device_id,
// device_uuid, origin, challenge, timestamp and nonce in that order, integers written in decimal
// and strings escaped as JSON.stringify escapes them, all encoded as UTF-8. The signature field
// holds the 64 signature bytes in base64url without padding. The prefix keeps a signature over an
// assertion from being taken for a signature over anything else the same key might sign.
//
// Integers are exact up to 2^53 - 1 here; the enrolled test devices stay below that, and an
// identifier beyond it fails verification rather than passing with a rounded value.
import crypto from 'node:crypto';

export const k_signed_prefix = 'varn-qelo-runtime-assertion/1\n';
export const k_record_fields = [
  'schema_version', 'device_id', 'device_uuid', 'origin', 'challenge', 'timestamp', 'nonce', 'signature',
];

export function signedMessage(record) {
  const signed = {
    schema_version: record.schema_version,
    device_id: record.device_id,
    device_uuid: record.device_uuid,
    origin: record.origin,
    challenge: record.challenge,
    timestamp: record.timestamp,
    nonce: record.nonce,
  };
  return Buffer.from(k_signed_prefix + JSON.stringify(signed), 'utf8');
}

export function signRecord(unsigned, privateKey) {
  const signature = crypto.sign(null, signedMessage(unsigned), privateKey).toString('base64url');
  return { ...unsigned, signature };
}

export function verifyRecord(record, publicKey) {
  if (typeof record.signature !== 'string' || !/^[A-Za-z0-9_-]{86}$/.test(record.signature)) return false;
  return crypto.verify(null, signedMessage(record), publicKey, Buffer.from(record.signature, 'base64url'));
}

// A device as enrolled with the server: its identifiers and its key pair. The server keeps the
// public key only; the agent keeps the private key.
export function enrollDevice({ deviceId = 4711, deviceUuid = crypto.randomUUID() } = {}) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  return { deviceId, deviceUuid, publicKey, privateKey };
}

export function exportDevice(device) {
  return {
    deviceId: device.deviceId,
    deviceUuid: device.deviceUuid,
    publicKey: device.publicKey.export({ type: 'spki', format: 'pem' }),
    privateKey: device.privateKey.export({ type: 'pkcs8', format: 'pem' }),
  };
}

export function importDevice(exported) {
  return {
    deviceId: exported.deviceId,
    deviceUuid: exported.deviceUuid,
    publicKey: crypto.createPublicKey(exported.publicKey),
    privateKey: exported.privateKey ? crypto.createPrivateKey(exported.privateKey) : undefined,
  };
}
