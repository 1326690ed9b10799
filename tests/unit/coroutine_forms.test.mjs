// Cases for scripts/check_coroutine_forms.mjs: each snippet with the lines and findings the check
// must report (none for the forms that are fine).
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {check} from '../../scripts/check_coroutine_forms.mjs';

const cases = [
  // Inside a co_await operand.
  ['braced argument', 'co_await f(Options{});', [[1, 'braced temporary inside a co_await']]],
  ['bare braces', 'co_await f(a, {});', [[1, 'braced temporary inside a co_await']]],
  ['lambda capturing by value', 'co_await offload([p] { return p; });', [[1, 'lambda capturing by value inside a co_await']]],
  ['type built with empty parentheses', 'co_await client.fetch(url, Options());',
   [[1, 'temporary Options() as an argument inside a co_await']]],
  ['qualified type built with empty parentheses', 'co_await f(a,\n  muse::SubmitOptions ());',
   [[1, 'temporary muse::SubmitOptions() as an argument inside a co_await']]],
  ['two statements', 'auto op = f(Options{}, Options());\nco_await std::move(op);', []],
  ['lambda by reference and of this', 'co_await offload([&] { return Options{}; });\nco_await g([this, &x] { h(); });', []],
  ['functions called without arguments', 'co_await run();\nco_await f(make(), Json::object(), s.size());', []],
  ['a body statement is not an argument', 'co_await offload([&] { return Build(); });', []],
  // Defaults of coroutine parameters.
  ['default = {}', 'awaitable<void> f(int a, Options o = {});', [[1, 'coroutine parameter defaulted with = {}']]],
  ['default = {1, 2}', 'asio::awaitable<int> f(std::vector<int> v = {1, 2});',
   [[1, 'coroutine parameter defaulted with = {1, 2}']]],
  ['default = Options{}', 'awaitable<Json> Client::send(std::string m,\n    Options o = Options{});',
   [[2, 'coroutine parameter defaulted with = Options{}']]],
  ['default = Options()', 'boost::asio::awaitable<void> f(Options o = Options(), int n = 1);',
   [[1, 'coroutine parameter defaulted with = Options()']]],
  ['default with template arguments', 'awaitable<std::map<int, int>> f(std::map<int, int> m = std::map<int, int>{});',
   [[1, 'coroutine parameter defaulted with = std::map<int, int>{}']]],
  ['plain defaults', 'awaitable<Json> send(std::string m, Json p = Json::object(), double t = -1,\n'
   + '    std::function<void()> cb = nullptr, std::optional<int> n = std::nullopt, bool b = 1 == 2);', []],
  ['braced default of a plain function', 'void f(Options o = {});\nstd::string g(Options o = Options());', []],
  ['an awaitable variable', 'awaitable<void> op = f(a, b);\nco_await std::move(op);', []],
  // Coroutine lambdas.
  ['defaulted parameter of a coroutine lambda', 'auto l = [&](int n = 3) -> awaitable<void> { co_return; };',
   [[1, 'defaulted parameter of a coroutine lambda']]],
  ['defaulted parameter of a mutable coroutine lambda',
   'auto l = [x](std::string s,\n  int n = 3) mutable -> boost::asio::awaitable<int> { co_return n; };',
   [[2, 'defaulted parameter of a coroutine lambda']]],
  ['coroutine lambda without defaults', 'auto l = [&](int n) -> awaitable<void> { co_return; };', []],
  ['plain lambda with a default', 'auto l = [](int n = 3) { return n; };', []],
  // Literals.
  ['digit separator', "int n = 10'000;\nco_await f(Options{});", [[2, 'braced temporary inside a co_await']]],
  ['digit separators on the line of the co_await', "co_await f(1'000'000, 0xFF'FF, Options{});\nint k = 1;",
   [[1, 'braced temporary inside a co_await']]],
  ['character literals', "char c = 'x', d = u8'{', e = L'\\'';\nco_await f(c);\nco_await g(T{});",
   [[3, 'braced temporary inside a co_await']]],
  ['text in strings and comments', 'co_await f("Options{}", R"(T{})"); // co_await g(T{})\n/* co_await h(X{}) */', []],
];

for (const [name, code, want] of cases) {
  test(name, () => assert.deepEqual(check(code), want));
}
