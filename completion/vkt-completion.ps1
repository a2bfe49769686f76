# PowerShell completion for vkt. Load it in a session, or from $PROFILE, with
#   . "$env:ProgramFiles\vkt\vkt-completion.ps1"
# The words come from vkt itself: `vkt __complete WORD... CURRENT` prints what may stand where
# CURRENT is being typed, one a line.

Register-ArgumentCompleter -Native -CommandName 'vkt', 'vkt.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The words before the cursor, the program's name left out, as the program receives them.
    $words = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        Select-Object -Skip 1 |
        ForEach-Object {
            if ($_ -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
                $_.Value
            } else {
                $_.Extent.Text
            }
        })
    if ($wordToComplete -eq '') {
        # Windows PowerShell, and PowerShell 7 before 7.3, drop an empty argument to a program;
        # a quoted pair reaches it as an empty one.
        if ($PSNativeCommandArgumentPassing -in $null, 'Legacy') {
            $words += '""'
        } else {
            $words += ''
        }
    }
    & $commandAst.CommandElements[0].Extent.Text __complete @words 2>$null |
        ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
        }
}
