/*
 * Checks the errors as callers see them: identifier, retry action and rendered English text, plus
 * the catalogue entries of the two errors that have no constructor. Each test calls Init itself,
 * so it also works when run alone.
 */
#include "x/ref/runtime/internal/flow/conn/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/i18n/catalogue.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

TEST(ConnErrorsTest, Messages) {
  Init();
  // Its text, eof, shows where each format places the cause.
  base::Error cause = base::NewError("eof");
  const std::vector<::y42::security::BlessingPattern> peers = {
      ::y42::security::BlessingPattern("a:b"), ::y42::security::BlessingPattern("c")};
  struct Case {
    base::Error err;
    std::string id;
    std::string text;  // the message's end, after the component and operation
  };
  const std::string pkg = "yx/x/ref/runtime/internal/flow/conn.";
  const std::vector<Case> cases = {
      {NewErrMissingSetupOption(nullptr, "peerNaClPublicKey"), pkg + "MissingSetupOption",
       " missing required setup option: peerNaClPublicKey."},
      {NewErrUnexpectedMsg(nullptr, "Data"), pkg + "UnexpectedMsg",
       " unexpected message type: Data."},
      {NewErrConnectionClosed(nullptr), pkg + "ConnectionClosed", " connection closed."},
      {NewErrSend(nullptr, "Setup", "tcp:h:1", cause), pkg + "Send",
       " failure sending Setup message to tcp:h:1: eof."},
      {NewErrRecv(nullptr, "tcp:h:1", cause), pkg + "Recv", " error reading from tcp:h:1: eof"},
      {NewErrDialingNonServer(nullptr, "@6@@@@@@@@"), pkg + "DialingNonServer",
       " You are attempting to dial on a connection with no remote server: : @6@@@@@@@@."},
      {NewErrCannotEncryptBlessings(nullptr, peers, cause), pkg + "CannotEncryptBlessings",
       " cannot encyrpt blessings for peer [a:b c]: eof"},
      {NewErrCannotEncryptDischarges(nullptr, peers, cause), pkg + "CannotEncryptDischarges",
       " cannot encrypt discharges for peers [a:b c]: eof"},
      {NewErrIdleConnKilled(nullptr), pkg + "IdleConnKilled",
       " Connection killed because idle expiry was reached."},
  };
  for (const Case& c : cases) {
    // Compares the full identifier, package path included, since callers tell errors apart by it.
    EXPECT_EQ(yerror::IDOf(c.err), c.id);
    EXPECT_EQ(yerror::ActionOf(c.err), yerror::NoRetry);
    // Only the end is compared, because the text starts with the component and operation, which
    // are not under test.
    EXPECT_TRUE(c.err.ToString().ends_with(c.text)) << c.err.ToString();
  }
}

TEST(ConnErrorsTest, ErrorsNothingRaisesStillHaveEnglishFormats) {
  Init();
  // The two definitions are of different types, so without the casts to the common base the braced
  // list would have no single element type.
  for (const yerror::ErrorDefBase* def :
       {static_cast<const yerror::ErrorDefBase*>(&ErrBlessingsFlowClosed),
        static_cast<const yerror::ErrorDefBase*>(&ErrDialerBlessingsMissing)}) {
    // Fails if a definition is dropped from the table in Init, as its format would then not reach
    // the catalogue.
    EXPECT_EQ(::y42::i18n::Cat().Lookup("en", def->ID), def->EnglishFormat) << def->ID;
    EXPECT_EQ(def->Action, yerror::NoRetry);
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
