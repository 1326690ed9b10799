'use strict';
// Makes a fresh Ed25519 key pair for a test build: writes {"seed","pub"} (base64) to the file
// named on the command line and prints the public key. Never used for anything shipped.
const crypto = require('crypto');
const fs = require('fs');
const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const seed = privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32);
const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
fs.writeFileSync(process.argv[2], JSON.stringify({ seed: seed.toString('base64'), pub: pub.toString('base64') }));
process.stdout.write(pub.toString('base64'));
