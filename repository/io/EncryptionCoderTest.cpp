/*
 * Exercises the encrypting coders at three depths: single segments passed straight to the coder,
 * segments laid out in a memory stream by the writer and reader, and records in real files behind
 * a sink and a source. Bodies are either patterned, so that they compress, or seeded noise, so
 * that they do not, and many carry a marker text whose absence from the output shows that it was
 * encrypted. Failures are told apart by exception name, reason and flag, because a missing key, a
 * wrong key and a plain segment are reported differently.
 */
#include "repository/io/EncryptionCoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "foundation/WBFileContent.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Crypto.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "repository/io/RepositoryCipher.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;
using Bytes = std::vector<uint8_t>;

// Long enough that cipher text will not contain it by chance, so finding it means that plain text
// got through.
const std::string kMarker = "KAVRELL-PLAINTEXT-MARKER-7Q";

// Runs of seven equal bytes with values 0 to 12, repeating after 91 bytes, which deflate shrinks
// well.
Bytes compressible(size_t length) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t((i / 7) % 13);
  return bytes;
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
Bytes noise(size_t length, uint32_t seed) {
  Bytes bytes(length);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

// The bytes with the marker written into them every 4 KiB.
Bytes marked(Bytes bytes) {
  // A marker is written only where it fits whole: a body of 4096 bytes gets one at 0 and none at
  // the end, and a body shorter than the marker stays unmarked, so its absence proves nothing
  // there.
  for (size_t at = 0; at + kMarker.size() <= bytes.size(); at += 4096) std::copy(kMarker.begin(), kMarker.end(), bytes.begin() + at);
  return bytes;
}

bool holdsMarker(const Bytes& bytes) {
  return std::search(bytes.begin(), bytes.end(), kMarker.begin(), kMarker.end()) != bytes.end();
}

const CompressionProfile* level(int n) { return &CompressionProfile::forLevel(n); }

std::shared_ptr<EncryptionCoder> coderWith(CryptoKeyRef key, int compression = 3) {
  return std::make_shared<EncryptionCoder>(std::move(key), level(compression));
}

// The coder answers null when the encoded bytes are already the original; this turns that case
// back into bytes, so the tests can compare contents directly.
Bytes decode(const ByteStreamCoder& coder, const Bytes& encoded, uint64_t original, uint8_t type) {
  SegmentBytes decoded = coder.newDecodedData(encoded.data(), encoded.size(), original, type);
  return decoded ? *decoded : encoded;
}

// A stream of a u32, then one segment of the body, sized as the writers size it:
// the body plus the coder's bias, and not a byte more.
Bytes streamWithSegment(const Bytes& body, const std::shared_ptr<ByteStreamCoder>& coder) {
  // For a body of 300 bytes this is 4 + 300 + 38 = 342 bytes. A bias that is too small leaves the
  // writer without room.
  Bytes buffer(4 + body.size() + coder->encodingBias());
  ByteStreamWriter writer(buffer.data(), buffer.size(), coder);
  writer.writeUInt32(0xCAFEF00D);
  writer.beginEncodedSegment();
  writer.writeBytes(body.data(), body.size());
  writer.encodeSegmentAlwaysEncoding(true);
  writer.close();
  // The bias is an upper bound, so what was not used is cut off.
  buffer.resize(writer.length());
  return buffer;
}

Bytes readStreamBack(const Bytes& stream, const std::shared_ptr<ByteStreamCoder>& coder) {
  auto keep = std::make_shared<Bytes>(stream);
  ByteStreamReader reader(keep->data(), keep->size(), coder, keep);
  EXPECT_EQ(reader.readUInt32(), 0xCAFEF00Du);
  const uint64_t original = reader.beginEncodedSegment();
  // A length of 0 stands for a segment without one, which reaches to the end of the stream. An
  // empty body also gives 0, and then nothing remains, so the result is still right.
  const size_t length = size_t(original ? original : reader.remaining());
  const uint8_t* bytes = reader.referenceToBytes(length);
  // Copied out, since the pointer leads into memory held by the reader or the buffer, and both go
  // away on return.
  return Bytes(bytes, bytes + length);
}

// ---- Encoding ----

TEST(EncryptionCoderTest, AnswersItsProperties) {
  CryptoKeyRef key = CryptoKey::generate(256);
  auto coder = coderWith(key, 0);
  EXPECT_TRUE(coder->encodes());
  EXPECT_TRUE(coder->encrypts());
  EXPECT_EQ(coder->encryptKeyRef(), key);
  EXPECT_EQ(coder->decryptKeyRef(), key);
  // Nonce and tag, plus the widest segment header a plain segment may gain.
  EXPECT_EQ(coder->encodingBias(), 12u + 16u + 10u);
}

TEST(EncryptionCoderTest, SegmentsTooShortToCompressAreStillEncrypted) {
  CryptoKeyRef key = CryptoKey::generate(256);
  auto coder = coderWith(key, 1);  // compresses from 4096 bytes
  const Bytes ten = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // A value that none of these encodings produces, so a type left unset would be noticed.
  uint8_t type = 0xFF;
  SegmentBytes encoded = coder->newEncodedData(ten.data(), ten.size(), type);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(type, 0x10);
  // 10 bytes of text, 12 of nonce and 16 of tag make 38.
  EXPECT_EQ(encoded->size(), ten.size() + kRepositoryCipherOverhead);
  // Decrypted past the coder: getting the text back directly shows that no compression was
  // applied.
  EXPECT_EQ(newDecryptRepositoryData(encoded->data(), encoded->size(), key), ten);
  EXPECT_EQ(decode(*coder, *encoded, ten.size(), type), ten);
}

TEST(EncryptionCoderTest, CompressibleSegmentsAreCompressedThenEncrypted) {
  auto coder = coderWith(CryptoKey::generate(256));
  const Bytes body = marked(compressible(20000));
  uint8_t type = 0;
  SegmentBytes encoded = coder->newEncodedData(body.data(), body.size(), type);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(type, 0x11);
  // This also proves the order of the steps, because cipher text made first would not shrink to
  // half.
  EXPECT_LT(encoded->size(), body.size() / 2);
  EXPECT_FALSE(holdsMarker(*encoded));
  EXPECT_EQ(decode(*coder, *encoded, body.size(), type), body);
}

TEST(EncryptionCoderTest, WithoutAKeyOnlyCompresses) {
  auto coder = coderWith(nullptr);
  auto plainCoder = std::make_shared<ByteStreamCoder>(level(3));
  // One body that compresses, one of noise and one very short, so that results with and without
  // new bytes are both compared.
  for (const Bytes& body : {compressible(5000), noise(5000, 1), Bytes(10, 1)}) {
    uint8_t type = 0xFF, plainType = 0xFF;
    SegmentBytes encoded = coder->newEncodedData(body.data(), body.size(), type);
    SegmentBytes expected = plainCoder->newEncodedData(body.data(), body.size(), plainType);
    EXPECT_EQ(type, plainType);
    // Null counts as a result too: both coders must agree on when the input is kept as it is.
    EXPECT_EQ(bool(encoded), bool(expected));
    if (encoded && expected) {
      EXPECT_EQ(*encoded, *expected);
    }
  }
}

// ---- Decoding ----

// Without a key to decrypt with (an archive not encrypted, or one being encrypted),
// plain and compressed segments decode as they are. With one, every segment must be
// encrypted: a plain one, as a segment or as a bare header, was written without the
// key and is refused.
TEST(EncryptionCoderTest, PlainSegmentsDecodeOnlyWithoutAKeyToDecrypt) {
  const Bytes body = compressible(8000);
  uint8_t type = 0;
  // Made by the coder without encryption, so this is a valid compressed segment whose only flaw is
  // the missing encryption.
  SegmentBytes zlib = ByteStreamCoder(level(3)).newEncodedData(body.data(), body.size(), type);
  ASSERT_EQ(type, 0x01);
  // The stream as streamWithSegment lays it out, with a bare segment header (type 0):
  // the body follows as it is.
  Bytes plainStream{0xCA, 0xFE, 0xF0, 0x0D, 0x00, 0x00};
  plainStream.insert(plainStream.end(), body.begin(), body.end());
  CryptoKeyRef key = CryptoKey::generate(256);
  struct Case {
    const char* name;
    std::shared_ptr<ByteStreamCoder> coder;
    bool refuses;
  };
  // What counts is the second key. Encrypting a plain archive has a new key but none to decrypt
  // with, so it accepts plain segments; decrypting has only the old key, and refuses them.
  for (const Case& c : {Case{"no key", coderWith(nullptr), false},
                        Case{"encrypting a plain archive", std::make_shared<ReencryptionCoder>(key, nullptr, level(3)), false},
                        Case{"archive key", coderWith(key), true},
                        Case{"re-keying", std::make_shared<ReencryptionCoder>(CryptoKey::generate(256), key, level(3)), true},
                        Case{"decrypting", std::make_shared<ReencryptionCoder>(nullptr, key, level(3)), true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.coder->requiresEncryptedSegments(), c.refuses);
    if (!c.refuses) {
      EXPECT_EQ(decode(*c.coder, *zlib, body.size(), 0x01), body);
      // For type 0 null is the successful answer, telling the caller to use its input.
      EXPECT_EQ(c.coder->newDecodedData(body.data(), body.size(), body.size(), 0x00), nullptr);
      EXPECT_EQ(readStreamBack(plainStream, c.coder), body);
      continue;
    }
    // A compressed segment, an uncompressed one and a bare header in a stream. The last goes
    // through the reader, which has to refuse with the same error as the coder.
    for (KLException e : {raised([&] { c.coder->newDecodedData(zlib->data(), zlib->size(), body.size(), 0x01); }),
                          raised([&] { c.coder->newDecodedData(body.data(), body.size(), body.size(), 0x00); }),
                          raised([&] { readStreamBack(plainStream, c.coder); })}) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_EQ(e.reason(), "segment of an encrypted archive is not encrypted");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
}

TEST(EncryptionCoderTest, UnknownEncryptionIsRefused) {
  auto coder = coderWith(CryptoKey::generate(256));
  // The content does not matter, since the type is refused before any decryption is tried.
  const Bytes bytes(64, 0);
  // 0x30 and 0xF1 contain the known bit 0x10 along with others, so testing that bit alone would
  // let them through. 0x21 and 0xF1 also name a compression, which must not hide the unknown part.
  for (uint8_t type : {uint8_t(0x20), uint8_t(0x21), uint8_t(0x30), uint8_t(0xF1)}) {
    KLException e = raised([&] { coder->newDecodedData(bytes.data(), bytes.size(), 64, type); });
    EXPECT_EQ(e.name(), "Data");
    EXPECT_EQ(e.reason(), "Unrecognized data encoding type");
    EXPECT_EQ(e.details().at("encodingType").intValue(), type);
  }
}

TEST(EncryptionCoderTest, EncryptedSegmentsNeedTheRightKey) {
  CryptoKeyRef key = CryptoKey::generate(256);
  const Bytes body = compressible(6000);
  uint8_t type = 0;
  SegmentBytes encoded = coderWith(key)->newEncodedData(body.data(), body.size(), type);
  ASSERT_EQ(type, 0x11);

  // Three ways to lack the key, each with its own answer: a coder that knows no encryption, one
  // that does but holds no key, and one that holds another key.
  KLException e = raised([&] { ByteStreamCoder::defaultDecoder()->newDecodedData(encoded->data(), encoded->size(), body.size(), type); });
  EXPECT_EQ(e.reason(), "Encrypted data");
  e = raised([&] { coderWith(nullptr)->newDecodedData(encoded->data(), encoded->size(), body.size(), type); });
  EXPECT_EQ(e.name(), "Security");
  // A wrong key fails authentication, which looks the same as damaged data and is therefore
  // flagged like it.
  e = raised([&] { coderWith(CryptoKey::generate(256))->newDecodedData(encoded->data(), encoded->size(), body.size(), type); });
  EXPECT_EQ(e.name(), "Data");
  EXPECT_TRUE(e.hasFlag(".DataBad"));
}

TEST(EncryptionCoderTest, DecryptedLengthMustMatchTheHeader) {
  CryptoKeyRef key = CryptoKey::generate(256);
  auto coder = coderWith(key, 0);
  const Bytes body = noise(300, 2);
  uint8_t type = 0;
  SegmentBytes encoded = coder->newEncodedData(body.data(), body.size(), type);
  ASSERT_EQ(type, 0x10);
  // One too few, one too many, and 0, which must not be taken to mean that the length is unknown.
  for (uint64_t original : {uint64_t(299), uint64_t(301), uint64_t(0)}) {
    KLException e = raised([&] { coder->newDecodedData(encoded->data(), encoded->size(), original, type); });
    EXPECT_TRUE(e.hasFlag(".DataBad")) << original;
  }
}

// Every byte of an encrypted segment (nonce, cipher text, tag), flipped, is caught.
TEST(EncryptionCoderTest, EveryFlippedByteOfAnEncryptedSegmentIsDetected) {
  // Serves only to hold the key; the streams are made by the compressing coder below, which shares
  // it.
  auto coder = coderWith(CryptoKey::generate(256), 0);
  for (const Bytes& body : {noise(200, 3), compressible(300)}) {
    auto compressing = coderWith(coder->decryptKeyRef(), 3);
    const Bytes stream = streamWithSegment(body, compressing);
    // The undamaged stream has to read back first, or the failures below would prove nothing.
    ASSERT_EQ(readStreamBack(stream, compressing), body);
    // The u32 and the 6-byte header of a short segment. Both lie outside the encrypted bytes, so
    // flips in them are not tried.
    const size_t headerEnd = 4 + 6;
    for (size_t i = headerEnd; i < stream.size(); ++i) {
      // A fresh copy for each position keeps the damage to a single flipped bit.
      Bytes damaged = stream;
      damaged[i] ^= 0x20;
      KLException e = raised([&] { readStreamBack(damaged, compressing); });
      ASSERT_EQ(e.name(), "Data") << "byte " << i;
      ASSERT_TRUE(e.hasFlag(".DataBad")) << "byte " << i;
    }
  }
}

// ---- Writers and readers ----

TEST(EncryptionCoderTest, BiasCoversTheWidestSegmentOfIncompressibleBytes) {
  auto coder = coderWith(CryptoKey::generate(256), 3);
  // 70000 is more than 16 bits can hold, so the header needs its 32-bit lengths. Then 4 + 10 + 28
  // + 70000 = 70042 bytes fill the buffer exactly, and a bias one byte smaller would fail.
  for (size_t length : {size_t(0), size_t(1), size_t(70000)}) {
    const Bytes body = marked(noise(length, uint32_t(length)));
    const Bytes stream = streamWithSegment(body, coder);
    EXPECT_FALSE(holdsMarker(stream));
    EXPECT_EQ(readStreamBack(stream, coder), body) << length;
  }
}

// Writes and reads whole files of records. The positions returned by the writing helper are the
// only way to find a record again, as the files hold no index.
class EncryptionCoderFileTest : public ::testing::Test {
 protected:
  struct Written {
    uint64_t position;
    Bytes body;
  };

  // Writes records (a u32 then one encoded segment) through a FileSink with the coder.
  std::vector<Written> writeFile(const std::string& path, const std::vector<Bytes>& bodies,
                                 const std::shared_ptr<ByteStreamCoder>& coder) {
    WBFileContentRef file = WBFileContent::contentOfPath(path);
    file->openForUpdating();
    auto sink = std::make_shared<FileSink>(file);
    sink->setByteStreamEncoder(coder);
    std::vector<Written> written;
    uint64_t at = 0;
    for (const Bytes& body : bodies) {
      // The room is requested before encoding, when the final size is not known yet, so it
      // includes the full bias.
      SinkEnvelopeRef envelope = sink->sinkEnvelopeOfSize(4 + body.size() + coder->encodingBias());
      auto writer = envelope->contentWriterWithEncoder(sink->byteStreamEncoder());
      // The length goes in front of the segment, unencrypted, and tells readRecord how many bytes
      // to ask for.
      writer->writeUInt32(uint32_t(body.size()));
      writer->beginEncodedSegment();
      writer->writeBytes(body.data(), body.size());
      writer->encodeSegmentAlwaysEncoding(true);
      // Closed before the envelope is written and measured, so that both see the finished content.
      writer->close();
      sink->writeEnvelope(*envelope, at);
      written.push_back({at, body});
      // The next record starts after what this one occupies in the file, which can differ from the
      // size requested above.
      at += envelope->physicalLength();
    }
    file->close();
    return written;
  }

  Bytes readRecord(const FileSourceRef& source, uint64_t position) {
    SourceEnvelopeRef envelope = source->sourceEnvelopeAt(position);
    auto reader = envelope->contentReaderWithDecoder(source->byteStreamDecoder());
    const uint32_t length = reader->readUInt32();
    reader->beginEncodedSegment();
    const uint8_t* bytes = reader->referenceToBytes(length);
    // Copied before the reader is closed, as the pointer refers to bytes the reader provides.
    Bytes body(bytes, bytes + length);
    // Nothing may be left over: the record ends with its segment.
    EXPECT_EQ(reader->remaining(), 0u);
    reader->close();
    return body;
  }

  FileSourceRef openSource(const std::string& path, const std::shared_ptr<ByteStreamCoder>& decoder) {
    WBFileContentRef file = WBFileContent::contentOfPath(path);
    file->openForReading();
    // Kept until TearDown, because the returned source goes on reading from the open file.
    files_.push_back(file);
    auto source = std::make_shared<FileSource>(file);
    source->setByteStreamDecoder(decoder);
    return source;
  }

  void TearDown() override {
    for (auto& file : files_) file->close();
  }

  // Covers a body that compresses, a large one that does not, a very short one, an empty one and
  // one of exactly 4096 bytes.
  std::vector<Bytes> bodies() {
    return {marked(compressible(20000)), marked(noise(70000, 4)), Bytes(10, 'z'), {}, marked(noise(4096, 5))};
  }

  TemporaryFolder folder_{"encryptioncoder"};
  std::vector<WBFileContentRef> files_;
  SharedCaptureLogr capture_;
};

TEST_F(EncryptionCoderFileTest, EnvelopesOnDiskHoldNoPlainTextAndReadBack) {
  CryptoKeyRef key = CryptoKey::generate(256);
  const std::string path = folder_.at("encrypted.data");
  const auto written = writeFile(path, bodies(), coderWith(key));
  const std::string onDisk = readFile(path);
  // The noise bodies give this its weight: they do not compress, so without encryption their
  // markers would stand in the file unchanged.
  EXPECT_FALSE(holdsMarker(Bytes(onDisk.begin(), onDisk.end())));

  FileSourceRef source = openSource(path, coderWith(key));
  for (const auto& record : written) EXPECT_EQ(readRecord(source, record.position), record.body);

  // Another key, or no coder with a key, cannot read them.
  FileSourceRef stranger = openSource(path, coderWith(CryptoKey::generate(256)));
  KLException e = raised([&] { readRecord(stranger, written[0].position); });
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  FileSourceRef keyless = openSource(path, ByteStreamCoder::defaultDecoder());
  // A decoder that knows no encryption fails by reporting encrypted data, not damage.
  EXPECT_EQ(raised([&] { readRecord(keyless, written[0].position); }).reason(), "Encrypted data");
}

TEST_F(EncryptionCoderFileTest, ReencryptionChangesKeysAndDecryptionRemovesThem) {
  CryptoKeyRef oldKey = CryptoKey::generate(256);
  // Keys of 128 bits are no longer made, but archives that have one are still read.
  CryptoKeyRef newKey = CryptoKey::makeWithBytes(Crypto::randomBytes(16));
  const std::string original = folder_.at("original.data");
  const auto written = writeFile(original, bodies(), coderWith(oldKey));

  struct Case {
    const char* name;
    CryptoKeyRef encryptWith;
    bool encryptedAfter;
  };
  // The same steps serve both cases; without a new key the copy comes out as a plain archive.
  for (const Case& c : {Case{"rekeyed", newKey, true}, Case{"decrypted", nullptr, false}}) {
    // One coder works on both sides: it decodes the original with the old key and encodes the copy
    // with the new one, or with none.
    auto reencoder = std::make_shared<ReencryptionCoder>(c.encryptWith, oldKey, level(3));
    FileSourceRef source = openSource(original, reencoder);
    std::vector<Bytes> read;
    for (const auto& record : written) read.push_back(readRecord(source, record.position));
    const std::string copy = folder_.at(std::string(c.name) + ".data");
    const auto rewritten = writeFile(copy, read, reencoder);

    const std::string onDisk = readFile(copy);
    // The decrypted copy has to hold the marker, which also shows that the search finds it when it
    // is there.
    EXPECT_EQ(holdsMarker(Bytes(onDisk.begin(), onDisk.end())), !c.encryptedAfter) << c.name;
    // The copy is read by a coder that never had the old key, so a record still encrypted with
    // that key would fail.
    FileSourceRef check = openSource(copy, c.encryptWith ? std::shared_ptr<ByteStreamCoder>(coderWith(c.encryptWith))
                                                         : ByteStreamCoder::defaultDecoder());
    // Uses the positions of the copy, because records without nonce and tag are shorter and the
    // old offsets need not hold.
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(readRecord(check, rewritten[i].position), written[i].body);
    FileSourceRef withOld = openSource(copy, coderWith(oldKey));
    if (c.encryptedAfter) {
      EXPECT_TRUE(raised([&] { readRecord(withOld, rewritten[0].position); }).hasFlag(".DataBad"));
    }
  }
}

// ---- Re-encryption coder ----

TEST(ReencryptionCoderTest, DecodesWithTheOldKeyAndEncodesWithTheNew) {
  CryptoKeyRef oldKey = CryptoKey::generate(256), newKey = CryptoKey::generate(256);
  ReencryptionCoder coder(newKey, oldKey, level(3));
  EXPECT_EQ(coder.decryptKeyRef(), oldKey);
  EXPECT_EQ(coder.encryptKeyRef(), newKey);
  const Bytes body = compressible(9000);
  uint8_t type = 0;
  SegmentBytes old = coderWith(oldKey)->newEncodedData(body.data(), body.size(), type);
  const Bytes decoded = decode(coder, *old, body.size(), type);
  EXPECT_EQ(decoded, body);
  SegmentBytes fresh = coder.newEncodedData(decoded.data(), decoded.size(), type);
  EXPECT_EQ(type, 0x11);
  // Checked with a coder that has just the new key; the re-encrypting coder itself would try the
  // old one.
  EXPECT_EQ(decode(*coderWith(newKey), *fresh, body.size(), type), body);
}

TEST(ReencryptionCoderTest, WithoutANewKeyTheDataIsDecrypted) {
  CryptoKeyRef oldKey = CryptoKey::generate(256);
  ReencryptionCoder coder(nullptr, oldKey, level(3));
  // The patterned body is stored as 0x11 and the noise as 0x10, so decryption is tried with and
  // without compression beneath it.
  for (const Bytes& body : {compressible(9000), noise(9000, 6)}) {
    uint8_t type = 0;
    SegmentBytes old = coderWith(oldKey)->newEncodedData(body.data(), body.size(), type);
    ASSERT_GE(type, 0x10);
    const Bytes decoded = decode(coder, *old, body.size(), type);
    EXPECT_EQ(decoded, body);
    SegmentBytes again = coder.newEncodedData(decoded.data(), decoded.size(), type);
    // Below 0x10 no encryption bit is left, only the compression.
    EXPECT_LT(type, 0x10);
    // Noise gives null on encoding, and the decoded bytes are then what would be stored. The plain
    // coder needs no key for either.
    EXPECT_EQ(decode(ByteStreamCoder(), again ? *again : decoded, body.size(), type), body);
  }
}

TEST(ReencryptionCoderTest, MightEncodeWhatTheKeyChangeConcerns) {
  CryptoKeyRef a = CryptoKey::generate(256), b = CryptoKey::generate(256);
  struct Case {
    CryptoKeyRef encryptWith, decryptWith;
    uint8_t type;
    bool expected;
  };
  // With both keys each type is concerned. With only a new key encrypted segments are not, as they
  // cannot be opened; with only an old key plain ones are not, as they already have the wanted
  // form. With neither, the encrypted segment stays as it is.
  for (const Case& c : {Case{b, a, 0x10, true}, Case{b, a, 0x00, true}, Case{b, a, 0x01, true},
                        Case{b, nullptr, 0x11, false}, Case{b, nullptr, 0x00, true},
                        Case{nullptr, a, 0x11, true}, Case{nullptr, a, 0x01, false}, Case{nullptr, a, 0x00, false},
                        Case{nullptr, nullptr, 0x10, false}}) {
    ReencryptionCoder coder(c.encryptWith, c.decryptWith, level(3));
    // The two lengths are fillers, since the answer depends on the type and the keys.
    EXPECT_EQ(coder.mightEncodeSegmentWithInfo({c.type, 10, 10}), c.expected)
        << bool(c.encryptWith) << bool(c.decryptWith) << int(c.type);
  }
}

}  // namespace
}  // namespace kavrell
