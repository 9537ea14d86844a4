// Starts the local S3 test server for the tests:
//   node --openssl-legacy-provider launcher.js <port> <folder> [--cert file --key file] [--bucket name]
// binds 127.0.0.1 (port 0: any free port), keeps the objects in <folder>, makes the
// bucket (default "kavrell-test") and the test key pair, then prints
// "LISTENING 127.0.0.1:<port>". It ends when its standard input closes (the test ended
// or died) or on SIGTERM. The legacy provider is needed by the server's paged listings.
'use strict';

const fs = require('fs');
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

// Lengths of real keys (20 and 40 characters); the server's own fixed pair is too short
// for the stack configuration's checks.
const KEY_ID = 'AKIAKAVRELLTESTKEY01';
const SECRET = 'kavrellTestSecretKey0000000000000000000a';

function main(argv) {
  if (argv.length < 2) {
    console.error('usage: launcher.js <port> <folder> [--cert file --key file] [--bucket name]');
    process.exit(2);
  }
  const options = {
    address: '127.0.0.1',
    port: Number(argv[0]),
    directory: argv[1],
    silent: true,
    configureBuckets: [],
  };
  let bucket = 'kavrell-test';
  for (let i = 2; i + 1 < argv.length; i += 2) {
    if (argv[i] === '--cert') options.cert = fs.readFileSync(argv[i + 1]);
    else if (argv[i] === '--key') options.key = fs.readFileSync(argv[i + 1]);
    else if (argv[i] === '--bucket') bucket = argv[i + 1];
    else {
      console.error('unknown option ' + argv[i]);
      process.exit(2);
    }
  }
  options.configureBuckets.push({ name: bucket });
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(KEY_ID, SECRET);

  const server = new S3rver(options);
  server.run((error, address) => {
    if (error) {
      console.error('cannot start: ' + error.message);
      process.exit(1);
    }
    process.stdout.write(`LISTENING 127.0.0.1:${address.port}\n`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

main(process.argv.slice(2));
