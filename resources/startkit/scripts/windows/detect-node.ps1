# Finds Node.js on PATH, reads its version and compares it with
# STARTKIT_MIN_VERSION. Writes one JSON line on standard output:
#   {"status":"ok"|"outdated"|"missing"|"broken", ...}
$ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)

$program = if ($env:STARTKIT_PROGRAM) { $env:STARTKIT_PROGRAM } else { 'node' }
$versionArg = if ($env:STARTKIT_VERSION_ARG) { $env:STARTKIT_VERSION_ARG } else { '--version' }
$minVersion = $env:STARTKIT_MIN_VERSION

function Write-Answer([string]$Status, [string]$Message, [string]$Version, [string]$Path) {
  $answer = [ordered]@{ status = $Status; message = $Message }
  if ($Version) { $answer.version = $Version }
  if ($Path) { $answer.path = $Path }
  if ($Status -ne 'ok' -and $env:STARTKIT_CAN_INSTALL -eq 'true') { $answer.actions = @('install') }
  Write-Output ($answer | ConvertTo-Json -Compress)
}

# "v22.1.0", "22.1.0-nightly" -> [version] 22.1.0; missing parts are 0.
function ConvertTo-Version([string]$Text) {
  $m = [regex]::Match($Text, '(\d+)(?:\.(\d+))?(?:\.(\d+))?')
  if (-not $m.Success) { return $null }
  $parts = 1..3 | ForEach-Object { if ($m.Groups[$_].Success) { [int]$m.Groups[$_].Value } else { 0 } }
  return [version]::new($parts[0], $parts[1], $parts[2])
}

$command = Get-Command $program -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
if (-not $command) {
  Write-Answer 'missing' '没有找到 Node.js' '' ''
  exit 0
}
$path = $command.Source

try {
  $raw = (& $path $versionArg 2>$null | Out-String)
  $ok = ($LASTEXITCODE -eq 0)
} catch {
  $raw = ''
  $ok = $false
}
$m = [regex]::Match($raw, '^\s*[vV]?(\d+(?:\.\d+)*)', [System.Text.RegularExpressions.RegexOptions]::Multiline)
if (-not $ok -or -not $m.Success) {
  Write-Answer 'broken' 'Node.js 无法运行或没有报告版本' '' $path
  exit 0
}
$version = $m.Groups[1].Value

if ($minVersion) {
  $have = ConvertTo-Version $version
  $want = ConvertTo-Version $minVersion
  if ($want -and $have -lt $want) {
    Write-Answer 'outdated' "Node.js $version 太旧，需要 $minVersion 或更新版本" $version $path
    exit 0
  }
}

Write-Answer 'ok' "Node.js $version" $version $path
